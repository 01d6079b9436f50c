"""The time scale, and the waits and time limits that it stretches, each
named for what it waits for."""

import os
import sys
import time

# The factor, on a slow machine, for every wait below but POLL, for the
# modes' own limits, and for every time limit that a check gives a tool or
# a run (the limits test holds each to a name, never a bare number).  The
# pauses that only space things out, POLL and those between the pieces of
# an input, stay as they are.  CONTRIBUTING.md tells how it is set.  A
# build's tests are configured with one, which CTest's own limits follow
# (a test's seconds times the factor, and CHARCODE_CLEAN_UP's seconds more,
# in charcode_test.cmake) and which CMake gives each test under the second
# name; the one exported when a test runs must be the same.
TIME_SCALE = "CHARCODE_TIME_SCALE"
CONFIGURED_SCALE = "CHARCODE_CONFIGURED_TIME_SCALE"


def time_scale(environ):
    """(the factor, None), or (None, why the value given cannot be
    honoured): the exported factor, else the configured one, else 1."""
    exported = environ.get(TIME_SCALE, "")
    configured = environ.get(CONFIGURED_SCALE, "")
    for name, value in ((TIME_SCALE, exported), (CONFIGURED_SCALE, configured)):
        if value and not (value.isdigit() and int(value) >= 1):
            return None, f"{name} must be a whole number of 1 or more, not {value!r}"
    if exported and configured and int(exported) != int(configured):
        return None, (f"{TIME_SCALE}={exported} is exported, but these tests were configured"
                      f" with {configured}, and CTest's time limits cannot follow: configure"
                      f" again with it exported (or with -D{TIME_SCALE}={exported})")
    return int(exported or configured or 1), None


SCALE, WHY_NOT = time_scale(os.environ)
if WHY_NOT:
    sys.exit("FAIL " + WHY_NOT)


def scaled(seconds):
    """A wait or a time limit, stretched by the time scale."""
    return seconds * SCALE


# The waits, in seconds, each named for what it waits for.  Most are
# bounds, not pauses: a wait ends as soon as what it waits for has come.
# QUIET, AFTER_WRONG and DRAWN are lengths of silence, or of a screen
# unchanged, each spent in full whenever it is waited; POLL is the pause
# between two looks.
# An answer that the program owes at once, or the end of a program that has
# nothing left to read.
PROMPTLY = scaled(3)
# The same for a program under strace, which stops it at every call traced.
UNDER_STRACE = 2 * PROMPTLY
# A piped run under Wine, most of which is Wine starting the program.
UNDER_WINE = scaled(5)
# Wine's console, from its start to its first prompt, and to reading keys.
WINE_CONSOLE = scaled(20)
# Silence that shows a program is waiting for input: nothing more came for
# this long.
QUIET = scaled(0.3)
# What arrives after a read has gone wrong is gathered this long more, so
# that the failure shows it.
AFTER_WRONG = scaled(0.2)
# A screen unchanged this long has been drawn.
DRAWN = scaled(0.5)
# Between two looks at something that is to change.
POLL = 0.05
# A few runs of the program, one after another in one shell.
A_FEW_RUNS = 2 * PROMPTLY
# A tool other than the program: a configure, a package tool, a query, a
# document's command line (the small builds there among them), or the
# driver run on a stand-in.  A build step has BUILDING.
A_TOOL = scaled(30)
# A slow tool: lintian, an analyser, or Wine setting up a prefix.
SLOW_TOOL = scaled(120)
# A build step, or a cross build's own tests.
BUILDING = scaled(600)


def until(holds, wait, poll=POLL):
    """Whether `holds()` came true within `wait` seconds, looked at every
    `poll` seconds."""
    deadline = time.monotonic() + wait
    while not holds():
        if time.monotonic() >= deadline:
            return False
        time.sleep(poll)
    return True
