"""The program as built for this machine: through pipes, at its ends, and at
a pseudo-terminal."""

import fcntl
import os
import select
import shlex
import signal
import subprocess
import tempfile
import termios
import time

from cases import CASES, marks
from harness import (PROMPT, TIMEOUT, Abandoned, Reader, check, dialogue, finish, report,
                     require, run)

# An answer the program owes at once arrives within this many seconds.
PROMPTLY = 5


def pipe_cases(argv):
    for name, data, answers in CASES:
        try:
            r = run(argv, data)
        except subprocess.TimeoutExpired as e:
            check(name + ": an end within the time limit", e.stdout, dialogue(answers))
            continue
        check(name, (r.stdout, r.stderr, r.returncode), (dialogue(answers), b"", 0))


def lockstep(argv):
    """A program that drives charcode through pipes waits for each prompt
    before it writes a line, and for each answer and the next prompt before
    it writes the next: each must come without more input."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0)
    out = Reader(p.stdout.fileno())
    steps = [
        (b"A\n", [(b"A", 65)]),
        (b"  dog\n", [(b"d", 100)]),
        (b"\n", []),
        (b" \t\n", []),
        (b"\xe9\n", [(b"\xe9", -23)]),
        (marks(300) + b"\n", [(b"a", 97), (b"w", 119)]),
    ]
    try:
        require("lockstep: the prompt comes before any input",
                out.read_until(PROMPT, PROMPTLY), PROMPT)
        for line, answers in steps:
            p.stdin.write(line)
            want = b"".join(report(b, v) + PROMPT for b, v in answers)
            got = out.read_until(want, PROMPTLY) if want else b""
            require(f"lockstep: {line[:12]!r} answered before the next line",
                    got + out.quiet(0.2), want)
    except Abandoned:
        p.kill()
        raise
    p.stdin.close()
    check("lockstep: the end of input closes the prompt line", out.rest(), b"\n")
    check("lockstep: status 0, stderr empty", (finish(p), p.stderr.read()), (0, b""))


def ends(argv):
    check("a whole dialogue, spelled out",
          run(argv, b"A\n").stdout,
          b"Write your character: A in integer equal to 65.\n\nWrite your character: \n")

    # What this can show is that arguments and the environment are not
    # read.  A build that took whitespace from the locale would pass here
    # all the same, since no glibc locale puts a byte above 127 in the
    # space class; Windows' C runtime puts byte 160 there, and the windows
    # test catches such a build.
    r = run(argv + ["--help", "-x"], b"dog\n",
            env=dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", POSIXLY_CORRECT="1"))
    check("arguments and environment change nothing",
          (r.stdout, r.stderr, r.returncode), (dialogue([(b"d", 100)]), b"", 0))

    # A read that fails is not an end of input: the prompt line is closed
    # all the same, and the status says it failed.
    with tempfile.TemporaryDirectory() as d:
        fd = os.open(d, os.O_RDONLY)
        r = subprocess.run(argv, stdin=fd, capture_output=True, timeout=TIMEOUT)
        os.close(fd)
    check("directory as standard input",
          (r.stdout, r.stderr, r.returncode), (PROMPT + b"\n", b"", 1))

    command = "exec " + shlex.join(argv)
    r = subprocess.run(command + " <&-", shell=True, capture_output=True, timeout=TIMEOUT)
    check("closed standard input", (r.stdout, r.stderr, r.returncode), (PROMPT + b"\n", b"", 1))

    with open("/dev/full", "wb") as full:
        r = subprocess.run(argv, input=b"A\n", stdout=full, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
    check("standard output to /dev/full", (r.stderr, r.returncode), (b"", 1))

    r = subprocess.run(command + " >&-", shell=True, input=b"A\n",
                       stderr=subprocess.PIPE, timeout=TIMEOUT)
    check("closed standard output", (r.stderr, r.returncode), (b"", 1))

    # Endless input, and the reader goes away after the first prompt.
    # Ignoring SIGPIPE, the failed write must stop the program with
    # status 1; with the default disposition, SIGPIPE ends it.
    for name, ignore, status in (("reader gone, SIGPIPE ignored", True, 1),
                                 ("reader gone, SIGPIPE default", False, -signal.SIGPIPE)):
        def disposition(ignore=ignore):
            signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignore else signal.SIG_DFL)

        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=disposition, bufsize=0)
        check(name + ": the prompt comes first",
              Reader(p.stdout.fileno()).read_until(PROMPT, PROMPTLY), PROMPT)
        p.stdout.close()
        # Fed without blocking, so that a program that stops reading
        # cannot hold the driver past its time limit.
        os.set_blocking(p.stdin.fileno(), False)
        deadline = time.monotonic() + TIMEOUT
        try:
            while p.poll() is None and time.monotonic() < deadline:
                if select.select([], [p.stdin], [], 0.1)[1]:
                    try:
                        p.stdin.write(b"A\n" * 4096)
                    except BlockingIOError:
                        pass
        except BrokenPipeError:
            pass
        p.stdin.close()
        check(name, (finish(p), p.stderr.read()), (status, b""))


class Terminal(Reader):
    """The program at a fresh pseudo-terminal, as its controlling terminal,
    in the terminal's foreground: what it writes and the terminal echoes is
    what a person would see.  Standard error goes to a pipe of its own."""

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

    def type(self, data):
        os.write(self.fd, data)

    def close(self):
        status = finish(self.proc)
        os.close(self.fd)
        return status, self.proc.stderr.read()


def answer(byte, value):
    """An answer and the next prompt, as a terminal shows them."""
    return (report(byte, value) + PROMPT).replace(b"\n", b"\r\n")


def terminal(program):
    t = Terminal(program)
    require("terminal: the first prompt waits for typing",
            t.read_until(PROMPT, PROMPTLY), PROMPT)
    check("terminal: nothing more until a line is typed", t.quiet(), b"")

    t.type(b"A\r")
    check("terminal: a typed line is echoed and answered",
          t.read_until(PROMPT), b"A\r\n" + answer(b"A", 65))

    t.type(b"\r")
    check("terminal: an empty line gets nothing", t.read_until(b"\r\n") + t.quiet(), b"\r\n")
    t.type(b" \t \r")
    check("terminal: a blank line gets nothing",
          t.read_until(b"\r\n") + t.quiet(), b" \t \r\n")

    t.type(b"  dog\r")
    check("terminal: leading blanks skipped, the rest dropped",
          t.read_until(PROMPT), b"  dog\r\n" + answer(b"d", 100))

    line = marks(300)
    t.type(line + b"\r")
    check("terminal: 300 marks get two answers, then it waits",
          t.read_until(answer(b"w", 119)) + t.quiet(),
          line + b"\r\n" + answer(b"a", 97) + answer(b"w", 119))

    t.type(b"\x04")
    check("terminal: Ctrl-D on an empty line closes the prompt line",
          t.read_until(b"\r\n"), b"\r\n")
    check("terminal: Ctrl-D ends it with status 0, stderr empty", t.close(), (0, b""))

    # After typed text, the first Ctrl-D sends the text without a line end,
    # and the program waits for the rest of that line; the second ends input.
    t = Terminal(program)
    t.read_until(PROMPT)
    t.type(b"abc\x04")
    check("terminal: text and one Ctrl-D get no answer yet", t.read_until(b"abc") + t.quiet(),
          b"abc")
    t.type(b"\x04")
    check("terminal: the second Ctrl-D answers the text and ends input",
          t.rest(), answer(b"a", 97) + b"\r\n")
    check("terminal: status 0 after the second Ctrl-D", t.close(), (0, b""))

    t = Terminal(program)
    t.read_until(PROMPT)
    t.type(b"\x03")
    check("terminal: Ctrl-C stops it", t.close(), (-signal.SIGINT, b""))
