"""What every kind of check shares: the record of checks, bounded runs and
reads that stop at the first thing that is wrong, build steps, and skipping
where a tool is missing."""

import os
import select
import shutil
import signal
import subprocess
import sys
import time

# An answer that the program owes at once, or the end of a program that
# has nothing left to read, comes within this many seconds.
PROMPTLY = 3
# Tools other than the program (a build step aside) are given this long.
TIMEOUT = 30

failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print(f"FAIL {name}\n  want {want!r}\n  got  {got!r}")
        return False
    print(f"ok {name}")
    return True


class Abandoned(Exception):
    """Raised by require(): the checks after it would only wait out the same
    fault."""


def require(name, got, want):
    """A check that the ones after it depend on: when it fails, the mode
    stops there instead of spending its time limits."""
    if not check(name, got, want):
        raise Abandoned(name)


def run(argv, data, wait=PROMPTLY, **kw):
    """A run with `data` as its whole input (None: standard input as
    given in `kw`): (stdout, stderr, status).  A program that has not ended
    within `wait` seconds is killed, with whatever it started (a traced
    program under strace, Wine's processes), and its status is None."""
    kw.setdefault("stdout", subprocess.PIPE)
    if data is not None:
        kw["stdin"] = subprocess.PIPE
    with subprocess.Popen(argv, stderr=subprocess.PIPE, start_new_session=True, **kw) as p:
        try:
            out, err = p.communicate(data, timeout=wait)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            return (out or b"", err or b"", None)
    return (out, err, p.returncode)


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
                       stderr=subprocess.STDOUT, timeout=kw.pop("timeout", 600), **kw)
    if r.returncode != 0:
        sys.stdout.write(r.stdout.decode(errors="replace"))
        raise SystemExit(f"FAIL {' '.join(argv)}: status {r.returncode}")
    return r.stdout


def configure_and_build(cmake, src, out, *options, env=None):
    """A Release build of charcode in `out`, by the given CMake."""
    step([cmake, "-S", src, "-B", out, "-DCMAKE_BUILD_TYPE=Release", *options], env=env)
    step([cmake, "--build", out], env=env)


def under_ci():
    return bool(os.environ.get("CI"))


def skip(why):
    print("skipped: " + why)
    sys.exit(1 if under_ci() else 77)


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip("missing " + " ".join(missing))


class Reader:
    """Bounded reads from a file descriptor: a pipe from the program, or the
    master side of its terminal."""

    def __init__(self, fd):
        self.fd = fd

    def shown(self, wait):
        """What arrives within `wait` seconds: b"" when nothing came, None
        at the end (the program has gone, and its pipe or terminal with
        it)."""
        if not select.select([self.fd], [], [], wait)[0]:
            return b""
        try:
            return os.read(self.fd, 4096) or None
        except OSError:
            return None

    def expect(self, want, wait=PROMPTLY):
        """What arrives, read until it is `want`, and no longer: at the
        first byte that `want` does not have, at the end, or when `wait`
        seconds have passed.  What went wrong is read on for a moment, so
        that the failure shows it."""
        got = b""
        deadline = time.monotonic() + wait
        while got != want and want.startswith(got) and time.monotonic() < deadline:
            chunk = self.shown(0.05)
            if chunk is None:
                return got
            got += chunk
        if got != want:
            got += self.quiet(0.2)
        return got

    def quiet(self, wait=0.5):
        """What arrives until nothing has for `wait` seconds; a program that
        waits for input sends nothing."""
        got = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            chunk = self.shown(wait)
            if not chunk:
                break
            got += chunk
        return got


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
