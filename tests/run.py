#!/usr/bin/env python3
"""Runs charcode, the real program, and checks what it writes byte for byte.

  run.py pipe PROGRAM...          the table of piped cases (cases.py)
  run.py lockstep PROGRAM...      each answer arrives before the next line is sent
  run.py ends PROGRAM...          end of input, failed reads and failed writes
  run.py terminal PROGRAM         at a pseudo-terminal, as a person sees it
  run.py windows CMAKE SRC BUILD  cross-builds charcode.exe, runs the table under Wine
  run.py windows-console CMAKE SRC BUILD   the same at Wine's console, read off a screen
  run.py aarch64 CMAKE SRC BUILD  cross-builds for 64-bit ARM, runs its tests under qemu
  run.py install CMAKE BUILD CONFIG  installs into a temporary prefix and runs that
  run.py manual PAGE              the manual page passes groff's checks
  run.py packages CMAKE SRC VERSION   cpack's packages, built twice, checked and run
  run.py skip WHY                 a check this machine cannot make

PROGRAM... is the command that starts charcode: the program, or an emulator
and the program.  Exits 0 when every check passes, 1 when one fails, and 77
(skipped) when a tool the check needs is missing, except under CI, where that
is a failure.
"""

import sys

import cross
import harness
import native
import packages

MODES = {
    "pipe": lambda *argv: native.pipe_cases(list(argv)),
    "lockstep": lambda *argv: native.lockstep(list(argv)),
    "ends": lambda *argv: native.ends(list(argv)),
    "terminal": native.terminal,
    "windows": cross.windows,
    "windows-console": cross.windows_console,
    "aarch64": cross.aarch64,
    "install": packages.install,
    "manual": packages.manual,
    "packages": packages.packages,
    "skip": harness.skip,
}


def main():
    try:
        MODES[sys.argv[1]](*sys.argv[2:])
    except harness.Abandoned as e:
        print(f"stopped after '{e}': the checks after it depend on it")
    if harness.failures:
        print(f"{len(harness.failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
