"""What every kind of check shares: the record of checks, bounded runs and
reads that stop at the first thing that is wrong, build steps, and skipping
where a tool is missing."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

import render

# An answer that the program owes at once, or the end of a program that
# has nothing left to read, comes within this many seconds.
PROMPTLY = 3
# Tools other than the program (a build step aside) are given this long.
TIMEOUT = 30

failures = []
# Checks that were not made for want of a tool: a mode with any, and no
# failure, is reported as skipped.
skipped = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print(f"FAIL {name}\n  want {shown(want)}\n  got  {shown(got)}")
        return False
    print(f"ok {name}")
    return True


# A failure shows this much of what was wanted and got: a program that
# writes without end would otherwise fill the log.
SHOWN = 4000


def shown(value):
    text = repr(value)
    return text if len(text) <= SHOWN else f"{text[:SHOWN]}... ({len(text)} characters in all)"


class Abandoned(Exception):
    """Raised by require(): the checks after it would only wait out the same
    fault."""


def require(name, got, want):
    """A check that the ones after it depend on: when it fails, the mode
    stops there instead of spending its time limits."""
    if not check(name, got, want):
        raise Abandoned(name)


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
    """reports the test skipped, for the reason WHY"""
    print("skipped: " + why)
    sys.exit(1 if under_ci() else 77)


def need(*tools):
    """The mode cannot run at all without these tools."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip("missing " + " ".join(missing))


def optional(tool, what):
    """Whether `tool` is here for the checks of `what`.  Without it they are
    not made, and the mode is reported as skipped, not as passed; under CI,
    where every tool has been installed, a missing one fails at once."""
    if shutil.which(tool) is not None:
        return True
    if under_ci():
        skip(f"missing {tool}, for {what}")
    print(f"skipped: {what}: no {tool} here")
    skipped.append(what)
    return False


def answers_a(name, argv, env=None):
    """A program as a user gets it answers A with 65, and writes nothing on
    standard error."""
    run_case(name + " answers A with 65", argv, b"A\n", render.pipe([(b"A", 65)]), env=env)


class Reader:
    """Bounded reads from a file descriptor: a pipe from the program, or the
    master side of its terminal."""

    def __init__(self, fd):
        self.fd = fd

    def read(self, wait):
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
            chunk = self.read(0.05)
            if chunk is None:
                return got
            got += chunk
        if got != want:
            got += self.settle(0.2)
        return got

    def settle(self, wait=0.5):
        """What arrives until nothing has for `wait` seconds; a program that
        waits for input sends nothing, and one that goes on writing is cut
        short."""
        got = b""
        deadline = time.monotonic() + PROMPTLY
        while time.monotonic() < deadline:
            chunk = self.read(wait)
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


class Terminal(Reader):
    """The program at a fresh pseudo-terminal, as its controlling terminal,
    in the terminal's foreground: what it writes and the terminal echoes is
    what a person would see.  Standard error goes to a pipe of its own.  The
    first prompt must come at once."""

    def __init__(self, program):
        master, slave = os.openpty()
        super().__init__(master)

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        self.proc = subprocess.Popen([program], stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=controlling_terminal)
        os.close(slave)
        try:
            require("terminal: the first prompt waits for typing", self.expect(render.PROMPT),
                    render.PROMPT)
        except Abandoned:
            reap(self.proc)
            os.close(self.fd)
            raise

    def type(self, data):
        os.write(self.fd, data)

    def line(self, name, typed, answers, echo=None):
        """Types a line and Enter; what the terminal shows must be its echo
        and then `answers`, and nothing more while the program waits."""
        self.type(typed + b"\r")
        want = render.typed(typed if echo is None else echo, answers)
        require("terminal: " + name, self.expect(want) + self.settle(0.3), want)

    def close(self):
        status = finish(self.proc)
        os.close(self.fd)
        return status, self.proc.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        reap(self.proc)
