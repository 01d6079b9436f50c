"""Runs of the program and of tools: bounded runs on a whole input, given at
once or in pieces, build steps, and the end of a program that a check
started itself; and, for a look at a failure, each command echoed as it
starts and the temporary folders kept."""

import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

import render
from checks import check, require
from layout import TESTS
from waits import BUILDING, PROMPTLY


# The driver, which a few checks run on a mode of their own.
DRIVER = os.path.join(TESTS, "run.py")


def driver_command(seconds, *args):
    """The command that runs the driver on a mode within `seconds`, given
    before the time scale: the driver stretches its limit itself."""
    return [sys.executable, DRIVER, str(seconds), *args]


def run(argv, data, wait=PROMPTLY, pause=0.0, **kw):
    """A run with `data` as its whole input: bytes, or a list of pieces
    written `pause` seconds apart (None: standard input as given in `kw`).
    Returns (stdout, stderr, status).  A program that has not ended within
    `wait` seconds is killed, with whatever it started (a traced program
    under strace, Wine's processes), and its status is None."""
    kw.setdefault("stdout", subprocess.PIPE)
    pieces = data if isinstance(data, list) else None
    if pieces is not None:
        read_end, write_end = os.pipe()
        kw["stdin"], data = read_end, None
    elif data is not None:
        kw["stdin"] = subprocess.PIPE
    with subprocess.Popen(argv, stderr=subprocess.PIPE, start_new_session=True, **kw) as p:
        if pieces is not None:
            os.close(read_end)
            feeder = threading.Thread(target=feed, args=(write_end, pieces, pause))
            feeder.start()
        try:
            out, err = p.communicate(data, timeout=wait)
            status = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            status = None
        except BaseException:
            # The mode's time limit, say: what the run started goes too.
            os.killpg(p.pid, signal.SIGKILL)
            raise
        finally:
            if pieces is not None:
                feeder.join()
    return (out or b"", err or b"", status)


def feed(fd, pieces, pause):
    """Writes the pieces to `fd`, `pause` seconds apart, then closes it; a
    program that has gone takes no more."""
    try:
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(pause)
            os.write(fd, piece)
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


def run_case(name, argv, data, stdout, status=0, **kw):
    """A run that must write `stdout`, nothing on stderr, and end with
    `status`.  One that does not end at all stops the mode: every other run
    would wait for it as long."""
    got = run(argv, data, **kw)
    if got[2] is None:
        require(name + ": ends within the time limit", got, (stdout, b"", status))
    return check(name, got, (stdout, b"", status))


def step(argv, **kw):
    """A build step that must succeed; its output is shown only if it fails."""
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=kw.pop("timeout", BUILDING), **kw)
    if r.returncode != 0:
        sys.stdout.write(r.stdout.decode(errors="replace"))
        raise SystemExit(f"FAIL {' '.join(argv)}: status {r.returncode}")
    return r.stdout


def configure_and_build(cmake, src, out, *options, env=None):
    """A Release build of charcode in `out`, by the given CMake."""
    step([cmake, "-S", src, "-B", out, "-DCMAKE_BUILD_TYPE=Release", *options], env=env)
    step([cmake, "--build", out], env=env)



def check_a_is_65(name, argv, env=None):
    """A program as a user gets it answers A with 65, and writes nothing on
    standard error."""
    run_case(name + " answers A with 65", argv, b"A\n", render.pipe([(b"A", 65)]), env=env)



def reap(proc):
    """Kills a program that is still running, on the way out of a check."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def finish(proc, wait=PROMPTLY):
    """The status of a program that should be ending; one that does not
    within `wait` seconds is killed, and its status is None."""
    try:
        return proc.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None



# What the driver is told, in its environment, to do for a look at a
# failure afterwards: keep the temporary folders of a mode that fails, and
# echo each command that the checks start.
KEEP = "CHARCODE_KEEP"
DEBUG = "CHARCODE_DEBUG"


def echo_commands():
    """Every command started from now on, by any check, is first written on
    standard error as `+ COMMAND`, one whole line each."""
    start = subprocess.Popen.__init__

    def echoed(self, args, *rest, **kw):
        shown = args if isinstance(args, (str, bytes)) else shlex.join(map(str, args))
        sys.stderr.write(f"+ {shown}\n")
        sys.stderr.flush()
        start(self, args, *rest, **kw)

    subprocess.Popen.__init__ = echoed


class KeptDirectory:
    """A TemporaryDirectory that stays when its `with` ends."""

    def __init__(self, suffix=None, prefix=None, dir=None, **_):
        self.name = tempfile.mkdtemp(suffix, prefix, dir)

    def __enter__(self):
        return self.name

    def __exit__(self, *exc):
        pass

    def cleanup(self):
        pass


def keep_temporary_folders():
    """Every temporary folder made from now on is made in one new folder,
    and stays: the folder's name, which the driver removes when the mode
    passes and names when it fails."""
    kept = tempfile.mkdtemp(prefix="charcode-kept-")
    tempfile.tempdir = kept
    tempfile.TemporaryDirectory = KeptDirectory
    return kept
