#!/usr/bin/env python3
"""Runs charcode, the real program, and checks what it writes byte for byte.

  run.py SECONDS MODE ARGS...

runs one mode's checks within SECONDS; `run.py 60 list` lists the modes and
their arguments.  PROGRAM... in them is the command that starts charcode: the
program, or an emulator and the program.  Each check prints `ok NAME` or
`FAIL NAME`.  Exits 0 when every check passes, 1 when one fails or the time
is up, and 77 (skipped) when a tool the check needs is missing, except under
CI, where that is a failure.
"""

import signal
import sys

import analysis
import cross
import harness
import native
import packages
import random_inputs
import windows
import wine

MODULES = (native, windows, wine, cross, packages, analysis, random_inputs)
MODES = {name: mode for module in MODULES for name, mode in module.MODES.items()}
MODES["skip"] = harness.skip


class OutOfTime(Exception):
    pass


def out_of_time(*_):
    raise OutOfTime()


def main():
    seconds, mode, args = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    if mode == "list":
        for name, run in sorted(MODES.items()):
            about = (run.__doc__ or "a check this machine cannot make").strip().splitlines()[0]
            print(f"{name:20} {about}")
        return 0
    # The mode's own limit comes before CTest's, so that what it started
    # (a Wine server, a tmux server) is cleaned up on the way out.
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(seconds)
    try:
        MODES[mode](*args)
    except harness.Abandoned as e:
        print(f"stopped after '{e}': the checks after it depend on it")
    except OutOfTime:
        harness.failures.append("time")
        print(f"FAIL the mode's {seconds} s were up")
    if harness.failures:
        print(f"{len(harness.failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
