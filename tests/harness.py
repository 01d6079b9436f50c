"""What every kind of check shares: the texts charcode writes, the record of
failed checks, bounded runs and reads, and skipping where a tool is missing."""

import os
import select
import shutil
import subprocess
import sys
import time

PROMPT = b"Write your character: "
# No run or read waits longer than this for what it expects.
TIMEOUT = 30

failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print(f"FAIL {name}\n  want {want!r}\n  got  {got!r}")
    return got == want


class Abandoned(Exception):
    """Raised by require(): the checks after it would only wait out the same
    fault."""


def require(name, got, want):
    """A check that the ones after it depend on: when it fails, the mode
    stops there instead of spending its time limits."""
    if not check(name, got, want):
        raise Abandoned(name)


def report(byte, value):
    return byte + b" in integer equal to " + str(value).encode() + b".\n\n"


def dialogue(answers):
    """What a pipe shows: each prompt followed at once by its answer, then
    the last prompt, closed by a line feed when input ends."""
    return b"".join(PROMPT + report(b, v) for b, v in answers) + PROMPT + b"\n"


def run(argv, data, **kw):
    return subprocess.run(argv, input=data, capture_output=True, timeout=TIMEOUT, **kw)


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

    def read_until(self, want, wait=TIMEOUT):
        """Everything that arrives until `want` has (None: until the end),
        or until `wait` seconds have passed or the end has come."""
        got = b""
        deadline = time.monotonic() + wait
        while (want is None or not got.endswith(want)) and time.monotonic() < deadline:
            chunk = self.shown(0.1)
            if chunk is None:
                break
            got += chunk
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

    def rest(self):
        """Everything until the end, within the time limit."""
        return self.read_until(None)


def finish(proc):
    """The status of a program that should be ending; one that does not
    within the time limit is killed, and its status says so."""
    try:
        return proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()
