"""The limits that the checks give the tools and runs they start: each one
of the harness's named waits, which the time scale stretches, and a tool
that overruns its limit failing with the driver's own FAIL line."""

import os
import re
import time

from checks import WrongCall, check
from layout import TESTS, suite_files
from processes import driver_command, run, step
from waits import A_TOOL, PROMPTLY

# A limit written as a number, or a named wait with a number added to it
# or taken from it, which no time scale reaches.
LIMIT = re.compile(r"\b(?:timeout|wait)\s*=")
BARE_LIMIT = re.compile(r"\b(?:timeout|wait)\s*=\s*(?:[0-9.]|[^,)]*[-+]\s*[0-9.])")


def tool(limit, *command):
    """runs COMMAND as the checks run a tool, given LIMIT seconds: for the
    check that an overrun fails with a FAIL line"""
    if not limit.isdigit():
        raise WrongCall(f"LIMIT is a whole number of seconds, not {limit!r}")
    step(list(command), timeout=int(limit))


def limits():
    """the limits that the checks give the tools and runs, and a tool that
    overruns one

    Every limit that a check gives a tool or a run is one of the waits named
    in `tests/lib/waits.py`, which the time scale stretches, never a bare
    number, nor a named wait with a number added to it; a tool that overruns
    its limit fails the mode at once with a FAIL line naming the command,
    not a traceback."""
    bare, given = [], 0
    for name in suite_files(".py"):
        with open(os.path.join(TESTS, name), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                given += bool(LIMIT.search(line))
                if BARE_LIMIT.search(line):
                    bare.append(f"{name}:{n}: {line.strip()}")
    # A scan that found no limit at all would find no bare one either.
    check(f"no limit is a bare number, of the {given} limits given", (bare, given > 0),
          ([], True))

    began = time.monotonic()
    out, err, status = run(driver_command(30, "tool", "1", "sleep", "60"), b"",
                           wait=A_TOOL)
    took = time.monotonic() - began
    said = (out + err).decode(errors="replace")
    check("a tool given 1 s that runs on: status 1 at its limit, a FAIL line naming it,"
          " no traceback",
          (status, took < 1 + PROMPTLY, "FAIL sleep 60: did not finish within its 1 s" in said,
           "Traceback" in said), (1, True, True, False))


MODES = {
    "limits": limits,
    "tool": tool,
}
