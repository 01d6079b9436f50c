"""The driver's own promises, checked as cheaply as they can be: a skip
fails under CI, a skipped set-up skips the tests that need it, and a mode's
time limit stops it."""

import os
import shutil
import subprocess
import sys
import tempfile

from harness import PROMPTLY, TIMEOUT, check

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")


def driver(*args, env=None):
    """(status, output) of a run of the driver."""
    r = subprocess.run([sys.executable, DRIVER, *args], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT,
                       env=env)
    return r.returncode, r.stdout.decode(errors="replace")


def without_ci(**more):
    return dict({k: v for k, v in os.environ.items() if k != "CI"}, **more)


def promises(program):
    """a skip fails under CI alone, a skipped set-up skips what needs it, and
    the time limit stops a mode"""
    for ci, status in ((None, 77), ("", 77), ("false", 77), ("0", 77), ("true", 1), ("1", 1)):
        env = without_ci() if ci is None else without_ci(CI=ci)
        got, said = driver("5", "skip", "no such tool", env=env)
        check(f"a skip with CI {'unset' if ci is None else repr(ci)} exits {status}, saying why",
              (got, "no such tool" in said), (status, True))

    with tempfile.TemporaryDirectory() as folder:
        mark = os.path.join(folder, "skipped-tools")
        with open(mark, "w", encoding="utf-8") as f:
            f.write("missing a tool")
        got, said = driver("5", "pipe", program, env=without_ci(CHARCODE_SET_UP_tools=mark))
        check("a test whose set-up was skipped is skipped, saying why, and runs nothing",
              (got, "missing a tool" in said, "ok " in said), (77, True, False))
        # A set-up clears the mark that an earlier skip of its own left.
        got, _ = driver("5", "case", "letter", program,
                        env=without_ci(CHARCODE_SKIP_MARK=mark))
        check("a set-up that runs clears its old mark", (got, os.path.exists(mark)), (0, False))

    # A program that never prompts: the mode would fail on its own after
    # PROMPTLY seconds, so only the limit of 1 s can say that time was up.
    cat = shutil.which("cat")
    got, said = driver("1", "terminal", cat, env=without_ci())
    check(f"a limit of 1 s stops a mode that would wait {PROMPTLY} s: status 1, saying so",
          (got, "1 s were up" in said), (1, True))


MODES = {"harness": promises}
