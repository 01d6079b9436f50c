"""The program as built for this machine, or run under an emulator: through
pipes, in lockstep, at its ends, at a pseudo-terminal, and its writes as the
kernel sees them."""

import fcntl
import os
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import time

import model
import render
from cases import CASES, marks
from harness import (PROMPTLY, Reader, check, finish, reap, require, run, run_case, skip,
                     under_ci)


def pipe_cases(*argv):
    """the table of piped cases (cases.py), and what is not read"""
    argv = list(argv)
    for name, data, answers in CASES:
        run_case(name, argv, data, render.pipe(answers))
    # What this can show is that arguments and the environment are not
    # read.  A build that took whitespace from the locale would pass here
    # all the same, since no glibc locale puts a byte above 127 in the
    # space class; Windows' C runtime puts byte 160 there, and the Windows
    # tests catch such a build.
    run_case("arguments and environment change nothing", argv + ["--help", "-x"], b"dog\n",
             render.pipe([(b"d", 100)]),
             env=dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", POSIXLY_CORRECT="1"))


def lockstep(*argv):
    """each answer arrives before the next line is sent"""
    p = subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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
        require("lockstep: the prompt comes before any input", out.expect(render.PROMPT),
                render.PROMPT)
        for line, answers in steps:
            p.stdin.write(line)
            want = render.replies(answers)
            require(f"lockstep: {line[:12]!r} answered before the next line",
                    out.expect(want) + out.quiet(0.2) if want else out.quiet(0.2), want)
        p.stdin.close()
        require("lockstep: the end of input closes the prompt line",
                out.expect(render.ENDED), render.ENDED)
        check("lockstep: status 0, stderr empty", (finish(p), p.stderr.read()), (0, b""))
    finally:
        reap(p)


def ends(*argv):
    """end of input, failed reads, failed writes and closes, signals"""
    argv = list(argv)
    closed = render.PROMPT + render.ENDED
    # Every other end builds on this one.
    require("no input: the prompt line is closed, status 0", run(argv, b""), (closed, b"", 0))
    # A read that fails is not an end of input: the prompt line is closed
    # all the same, and the status says it failed.
    with tempfile.TemporaryDirectory() as d:
        fd = os.open(d, os.O_RDONLY)
        check("directory as standard input", run(argv, None, stdin=fd), (closed, b"", 1))
        os.close(fd)
    command = "exec " + shlex.join(argv)
    check("closed standard input", run(command + " <&-", None, shell=True), (closed, b"", 1))

    # A write that fails stops the program at once, even while input stays
    # open and empty: the failed prompt is the last thing it does.
    with open("/dev/full", "wb") as full:
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=full, stderr=subprocess.PIPE)
        status = finish(p)
        p.stdin.close()
    check("standard output /dev/full, input open: status 1 at once", (status, p.stderr.read()),
          (1, b""))
    check("closed standard output", run(command + " >&-", b"A\n", shell=True)[1:], (b"", 1))

    # The reader goes away after the first prompt.  With SIGPIPE at its
    # default it ends the program; ignored, the failed write must give
    # status 1: one of endless answers, or the line feed at the end of
    # input.
    for name, ignore, endless, status in (
            ("reader gone, SIGPIPE default", False, True, -signal.SIGPIPE),
            ("reader gone, SIGPIPE ignored", True, True, 1),
            ("reader gone, then input ends, SIGPIPE ignored", True, False, 1)):
        check(name, reader_gone(argv, ignore, endless), (status, b""))

    # A file-size limit that the prompt just fits: the line feed at the end
    # of input is over it.
    with tempfile.TemporaryFile() as out:
        for name, ignore, status in (("file-size limit, SIGXFSZ default", False, -signal.SIGXFSZ),
                                     ("file-size limit, SIGXFSZ ignored", True, 1)):
            def limited(ignore=ignore):
                resource.setrlimit(resource.RLIMIT_FSIZE, (len(render.PROMPT),) * 2)
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore else signal.SIG_DFL)

            out.seek(0)
            out.truncate()
            got = run(argv, b"", stdout=out, preexec_fn=limited)
            out.seek(0)
            check(name, (out.read(),) + got[1:], (render.PROMPT, b"", status))

    failed_discard(argv)
    failed_close(argv)


def reader_gone(argv, ignore, endless):
    """(status, stderr) once the program's reader has left after the first
    prompt, and its input then goes on endlessly or ends."""
    def disposition():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignore else signal.SIG_DFL)

    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=disposition, bufsize=0)
    try:
        require("the prompt comes first", Reader(p.stdout.fileno()).expect(render.PROMPT),
                render.PROMPT)
        p.stdout.close()
        if endless:
            # Fed without blocking, so that a program that stops reading
            # cannot hold the driver past its time limit.
            os.set_blocking(p.stdin.fileno(), False)
            deadline = time.monotonic() + PROMPTLY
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
        return finish(p), p.stderr.read()
    finally:
        reap(p)


def failed_discard(argv):
    """A read that fails while the rest of a line is being dropped: input
    is a terminal whose other side closes (EIO), output a pipe.  The
    character already read is answered, then the program stops with 1."""
    master, slave = os.openpty()
    # Not the terminal's session, so that its closing sends no SIGHUP.
    p = subprocess.Popen(argv, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    os.close(slave)
    out = Reader(p.stdout.fileno())
    try:
        require("failed discard: the prompt", out.expect(render.PROMPT), render.PROMPT)
        # Ctrl-D sends "ab" without a line end: the program takes a and
        # waits in the discard for the rest of the line.
        os.write(master, b"ab\x04")
        check("failed discard: nothing before the rest of the line",
              out.quiet(0.3), b"")
        os.close(master)
        master = None
        check("failed discard: a is answered, and the program stops with 1",
              (out.expect(render.report(b"a", 97)) + out.quiet(0.2), finish(p), p.stderr.read()),
              (render.report(b"a", 97), 1, b""))
    finally:
        if master is not None:
            os.close(master)
        reap(p)


# Every process the program starts, stopped only at the calls traced.
STRACE = ["strace", "-f", "-qq", "--seccomp-bpf"]


def traced(argv, calls, data, *options, runner=None):
    """The system calls `calls` (strace's trace=) of a run, as strace
    writes them, and the run's (stdout, stderr, status).  `runner(argv,
    data)` makes the run, if given."""
    # LeakSanitizer cannot work under strace, and says so.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    runner = runner or (lambda argv, data: run(argv, data, wait=2 * PROMPTLY, env=env))
    with tempfile.NamedTemporaryFile() as log:
        got = runner(STRACE + ["-o", log.name, "-e", "trace=" + calls, *options, *argv], data)
        return log.read().decode(errors="replace").splitlines(), got


def strace_present():
    if shutil.which("strace") is None:
        if under_ci():
            skip("missing strace")
        print("note: no strace here: the system-call checks were not made")
        return False
    return True


def failed_close(argv):
    """Standard output is closed at the end, and a close that fails gives
    status 1: strace makes the close of descriptor 1 fail."""
    if not strace_present():
        return
    calls, _ = traced(argv, "close", b"A\n")
    closes = [line for line in calls if re.search(r"\bclose\(", line)]
    nth = next((i + 1 for i, line in enumerate(closes) if re.search(r"\bclose\(1\)", line)), None)
    if not check("standard output is closed at the end", nth is not None, True):
        return
    _, got = traced(argv, "close", b"A\n", "-e", f"inject=close:error=EIO:when={nth}")
    check("a failed close of standard output: status 1, stderr empty",
          got, (render.pipe([(b"A", 65)]), b"", 1))


def write_calls(lines):
    """How many of the write calls in strace's lines went to the
    descriptor, in the process, that the first prompt went to."""
    writes = [m.groups() for m in (re.match(r"(\d+)\s+write\((\d+), \"(.*)\"", line)
                                   for line in lines) if m]
    prompt = render.PROMPT.decode()
    first = next(((pid, fd) for pid, fd, text in writes if text.startswith(prompt)), None)
    return sum(1 for pid, fd, _ in writes if (pid, fd) == first)


# Five answers, one line of 300 characters among them.
TRACED = (b"A\n  dog\n\n" + marks(300) + b"\n\xe9\n", 5)


def writes(*argv):
    """three writes a cycle, counted with strace"""
    if not strace_present():
        return
    data, answers = TRACED
    calls, got = traced(list(argv), "write", data, "-s", "32")
    require("a traced run answers as any run", got, (render.pipe(model.answers(data)), b"", 0))
    check(f"{answers} answers take {3 * answers + 2} writes: three a cycle, then the last"
          " prompt and its line feed", write_calls(calls), 3 * answers + 2)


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
        require("terminal: the first prompt waits for typing", self.expect(render.PROMPT),
                render.PROMPT)

    def type(self, data):
        os.write(self.fd, data)

    def line(self, name, typed, answers, echo=None):
        """Types a line and Enter; what the terminal shows must be its echo
        and then `answers`, and nothing more while the program waits."""
        self.type(typed + b"\r")
        want = render.typed(typed if echo is None else echo, answers)
        require("terminal: " + name, self.expect(want) + self.quiet(0.3), want)

    def close(self):
        status = finish(self.proc)
        os.close(self.fd)
        return status, self.proc.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        reap(self.proc)


def terminal(program):
    """at a pseudo-terminal, as a person sees it"""
    with Terminal(program) as t:
        check("terminal: nothing more until a line is typed", t.quiet(), b"")
        t.line("a typed line is echoed and answered", b"A", [(b"A", 65)])
        t.line("an empty line gets nothing", b"", [])
        t.line("a blank line gets nothing", b" \t ", [])
        t.line("leading blanks skipped, the rest dropped", b"  dog", [(b"d", 100)])
        t.line("300 characters get two answers, then it waits", marks(300),
               [(b"a", 97), (b"w", 119)])
        t.type(b"\x04")
        require("terminal: Ctrl-D on an empty line closes the prompt line",
                t.expect(render.crlf(render.ENDED)), render.crlf(render.ENDED))
        require("terminal: Ctrl-D ends it with status 0, stderr empty", t.close(), (0, b""))

    # After typed text, the first Ctrl-D sends the text without a line end,
    # and the program waits for the rest of that line; the second ends input.
    with Terminal(program) as t:
        t.type(b"abc\x04")
        require("terminal: text and one Ctrl-D get no answer yet",
                t.expect(b"abc") + t.quiet(), b"abc")
        t.type(b"\x04")
        want = render.crlf(render.report(b"a", 97) + render.PROMPT + render.ENDED)
        require("terminal: the second Ctrl-D answers the text and ends input", t.expect(want),
                want)
        require("terminal: status 0 after the second Ctrl-D", t.close(), (0, b""))

    with Terminal(program) as t:
        t.type(b"\x03")
        check("terminal: Ctrl-C stops it", t.close(), (-signal.SIGINT, b""))


MODES = {
    "pipe": pipe_cases,
    "lockstep": lockstep,
    "ends": ends,
    "terminal": terminal,
    "writes": writes,
}
