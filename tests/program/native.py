"""The program as built for this machine, or run under an emulator: through
pipes, in lockstep, at its ends and on its failure paths, at a
pseudo-terminal, and its writes as the kernel sees them."""

import os
import re
import resource
import select
import shlex
import signal
import subprocess
import tempfile

import build_record
import checks
import model
import render
import tracing
from cases import CASES, LONG, TRACED, TYPED
from checks import check, require
from processes import finish, reap, run, run_case
from terminal import BoundedReader, Terminal
from waits import POLL, PROMPTLY, until

# Argument lists that must change nothing: charcode reads no options.
ARGUMENTS = [
    ["--help", "-x"],
    ["--version"],
    ["-h"],
    ["-"],
    ["--", "A"],
    ["7", "x", ""],
]


def pipe(*argv):
    """the table of piped cases (cases.py), and what is not read

    Each case through pipes, an input past the 64 KiB read buffer among
    them: output byte for byte, status 0, stderr empty; a table of argument
    lists and the environment change nothing."""
    argv = list(argv)
    for name, data, answers in CASES:
        run_case(name, argv, data, render.pipe(answers))
    # What this can show is that arguments and the environment are not
    # read.  A build that took whitespace from isspace() would pass here
    # all the same, and under Wine too: the program never sets a locale, and
    # in the "C" locale isspace() gives the same six bytes.
    env = dict(os.environ, LC_ALL="POSIX", LANG="POSIX", POSIXLY_CORRECT="1")
    for arguments in ARGUMENTS:
        run_case(f"arguments {shlex.join(arguments)} and the environment change nothing",
                 argv + arguments, b"dog\n", render.pipe([(b"d", 100)]), env=env)


def case(name, *argv):
    """the row of the case table called NAME, alone"""
    rows = [row for row in CASES if row[0] == name]
    require(f"the table has a row called {name!r}", len(rows), 1)
    _, data, answers = rows[0]
    run_case(name, list(argv), data, render.pipe(answers))


def lockstep(*argv):
    """each answer arrives before the next line is sent

    Each answer to the typed dialogue (`TYPED`) arrives before the next line
    is sent: the program's flushes; a character and the 255 bytes it may
    drop are answered with no line end."""
    p = subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0)
    out = BoundedReader(p.stdout.fileno())
    try:
        out.first_prompt("lockstep")
        for what, line, end, answers in TYPED:
            p.stdin.write(line + end)
            want = render.replies(answers)
            require(f"lockstep: {what}, before the next line is sent",
                    out.expect(want) + out.settle() if want else out.settle(), want)
            if not end:
                p.stdin.write(b"\n")
                require("lockstep: a line feed after it gets nothing", out.settle(), b"")
        p.stdin.close()
        require("lockstep: the end of input closes the prompt line",
                out.expect(render.ENDED), render.ENDED)
        check("lockstep: status 0, stderr empty", (finish(p), p.stderr.read()), (0, b""))
    finally:
        reap(p)


def ends(*argv):
    """end of input, failed reads, failed writes and closes, signals

    End of input; a directory or a closed standard input (status 1);
    `/dev/full`, a closed standard output; a reader gone, with SIGPIPE at
    its default, ignored and blocked; a file-size limit, with SIGXFSZ at its
    default, ignored and blocked; a read that fails while a line is dropped:
    a terminal's other side closed (EIO), a non-blocking input with part of
    a line read (EAGAIN); with strace, that a failed write is the last (a
    file-size limit that each write in turn is the first to cross, a reader
    gone) and a failing close of standard output."""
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
    # default it ends the program; ignored or blocked, the failed write
    # must give status 1: one of endless answers, or the line feed at the
    # end of input.
    for name, how, then, status in (
            ("reader gone, SIGPIPE default", "default", None, -signal.SIGPIPE),
            ("reader gone, SIGPIPE ignored", "ignored", None, 1),
            ("reader gone, SIGPIPE blocked", "blocked", None, 1),
            ("reader gone, then input ends, SIGPIPE ignored", "ignored", b"", 1)):
        check(name, reader_gone(argv, how, then), (status, b""))

    # A file-size limit that the prompt just fits: the line feed at the end
    # of input is over it.
    with tempfile.TemporaryFile() as out:
        for how, status in (("default", -signal.SIGXFSZ), ("ignored", 1), ("blocked", 1)):
            def limited(how=how):
                resource.setrlimit(resource.RLIMIT_FSIZE, (len(render.PROMPT),) * 2)
                disposed(signal.SIGXFSZ, how)

            name = f"file-size limit, SIGXFSZ {how}"

            out.seek(0)
            out.truncate()
            got = run(argv, b"", stdout=out, preexec_fn=limited)
            out.seek(0)
            check(name, (out.read(),) + got[1:], (render.PROMPT, b"", status))

    failed_discard(argv)
    nonblocking_input(argv)
    if tracing.optional_strace():
        failed_writes(argv)
        failed_close(argv)


def disposed(signum, how):
    """In a child before exec: the signal at its default, ignored, or
    blocked; exec keeps the last two."""
    signal.signal(signum, signal.SIG_IGN if how == "ignored" else signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_BLOCK if how == "blocked" else signal.SIG_UNBLOCK,
                           [signum])


def reader_gone(argv, how, then, env=None):
    """(status, stderr) once the program's reader has left after the first
    prompt, SIGPIPE `how` (default, ignored, blocked), and its input then
    goes on endlessly (`then` None) or is `then` and ends."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0, env=env,
                         preexec_fn=lambda: disposed(signal.SIGPIPE, how))
    try:
        BoundedReader(p.stdout.fileno()).first_prompt("reader gone")
        p.stdout.close()
        if then is None:
            # Fed without blocking, so that a program that stops reading
            # cannot hold the driver past its time limit.
            os.set_blocking(p.stdin.fileno(), False)
            def fed_until_gone():
                if select.select([], [p.stdin], [], POLL)[1]:
                    try:
                        p.stdin.write(b"A\n" * 4096)
                    except BlockingIOError:
                        pass
                return p.poll() is not None

            try:
                until(fed_until_gone, PROMPTLY, poll=0)
            except BrokenPipeError:
                pass
        else:
            p.stdin.write(then)
        p.stdin.close()
        return finish(p), p.stderr.read()
    finally:
        reap(p)


def failed_writes(argv):
    """A write that fails is the last write: the program makes no other
    before it stops with 1.  strace shows each write and its result, for a
    file-size limit that each write in turn is the first to cross, SIGXFSZ
    ignored, and for a reader that has gone, SIGPIPE ignored."""
    due = render.writes_due([(b"A", 65)])
    for k, piece in enumerate(due):
        limit = sum(map(len, due[:k]))
        with tempfile.TemporaryFile() as out:
            made, got = tracing.traced_writes(
                ["prlimit", f"--fsize={limit}", "--", *argv], data=b"A\n", stdout=out,
                preexec_fn=lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN))
            out.seek(0)
            check(f"file-size limit {limit}, SIGXFSZ ignored: write {k + 1} of {len(due)},"
                  f" {piece!r}, fails and is the last; status 1",
                  (made, out.read(), got[1:]),
                  ([(p, len(p)) for p in due[:k]] + [(piece, "EFBIG")], b"".join(due[:k]),
                   (b"", 1)))
    made, got = tracing.traced_writes(
        argv, runner=lambda traced: reader_gone(traced, "ignored", b"A\n", tracing.env()))
    check("reader gone, then A, SIGPIPE ignored: the report fails and is the last write;"
          " status 1", (made, got),
          ([(render.PROMPT, len(render.PROMPT)), (render.report_line(b"A", 65), "EPIPE")],
           (1, b"")))


def failed_discard(argv):
    """A read that fails while the rest of a line is being dropped: input
    is a terminal whose other side closes (EIO), output a pipe.  The
    character already read is answered, then the program stops with 1."""
    master, slave = os.openpty()
    # Not the terminal's session, so that its closing sends no SIGHUP.
    p = subprocess.Popen(argv, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    os.close(slave)
    out = BoundedReader(p.stdout.fileno())
    try:
        out.first_prompt("failed discard")
        # Ctrl-D sends "ab" without a line end: the program takes a and
        # waits in the discard for the rest of the line.
        os.write(master, b"ab\x04")
        check("failed discard: nothing before the rest of the line",
              out.settle(), b"")
        os.close(master)
        master = None
        check("failed discard: a is answered, and the program stops with 1",
              (out.expect(render.report(b"a", 97)) + out.settle(), finish(p), p.stderr.read()),
              (render.report(b"a", 97), 1, b""))
    finally:
        if master is not None:
            os.close(master)
        reap(p)


def nonblocking_input(argv):
    """Standard input non-blocking, as a parent may leave it: a read that
    finds nothing there yet fails (EAGAIN).  However much of the line the
    reads before it got, the character already taken is answered, and the
    program stops there with 1."""
    for data, answers in ((b"a", [(b"a", 97)]),
                          (b"abc", [(b"a", 97)]),
                          (b"ab\ncd", [(b"a", 97), (b"c", 99)])):
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        os.write(write_end, data)
        try:
            got = run(argv, None, stdin=read_end)
        finally:
            os.close(read_end)
            os.close(write_end)
        check(f"non-blocking input {data!r}, then nothing: a read fails in the discard;"
              " status 1", got, (render.cut_short(answers), b"", 1))


def failed_close(argv):
    """Standard output is closed at the end, and a close that fails gives
    status 1: strace makes the close of descriptor 1 fail."""
    calls, _ = tracing.traced(argv, "close", data=b"A\n")
    closes = [line for line in calls if re.search(r"\bclose\(", line)]
    nth = next((i + 1 for i, line in enumerate(closes) if re.search(r"\bclose\(1\)", line)), None)
    if not check("standard output is closed at the end", nth is not None, True):
        return
    _, got = tracing.traced(argv, "close", "-e", f"inject=close:error=EIO:when={nth}",
                            data=b"A\n")
    check("a failed close of standard output: status 1, stderr empty",
          got, (render.pipe([(b"A", 65)]), b"", 1))


# A read of standard input, as strace shows it: the size asked for and
# the result.
READ = re.compile(r"(?:\d+\s+)?read\(0, .*, (\d+)\)\s+= (-?\d+)")
# The size of the program's input buffer.
BLOCK = 1 << 16


def writes(*argv):
    """three writes a cycle, each with its bytes, and reads of 64 KiB, seen
    with strace

    The typed dialogue's lines at once: three writes a cycle, each whole and
    with its bytes (the prompt, the report line, the empty line); a file
    read in 64 KiB blocks."""
    if not tracing.optional_strace():
        return
    made, got = tracing.traced_writes(list(argv), data=TRACED)
    answers = model.answers(TRACED)
    require("a traced run answers as any run", got, (render.pipe(answers), b"", 0))
    tracing.check_writes(f"{len(answers)} answers", made, render.writes_due(answers))

    # Each read asks for the whole buffer: a file of a little more than a
    # page, which the C library's own buffer would take a page at a time,
    # is read whole, then its end.
    data = LONG[:5000]
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(0)
        calls, got = tracing.traced(list(argv), "read", data=None, stdin=f)
    require("a traced run from a file answers as any run", got,
            (render.pipe(model.answers(data)), b"", 0))
    reads = [(int(asked), int(result)) for asked, result in
             (m.groups() for m in map(READ.match, calls) if m)]
    check(f"{len(data)} bytes from a file are read by one read of {BLOCK} bytes, then the end",
          reads, [(BLOCK, len(data)), (BLOCK, 0)])


def setvbuf(shim, *argv):
    """setvbuf failing: for standard output it stops the program, for input
    it changes nothing

    A preloaded library makes `setvbuf` fail: on standard output the program
    stops with 1 and writes nothing; on standard input it answers as ever."""
    preload = dict(os.environ, LD_PRELOAD=shim)
    check("setvbuf fails for standard output: status 1, nothing written",
          run(list(argv), b"A\n", env=dict(preload, FAIL_SETVBUF="stdout")), (b"", b"", 1))
    # Only the size of the reads depends on it.
    pipe("env", "LD_PRELOAD=" + shim, "FAIL_SETVBUF=stdin", *argv)


def terminal(program):
    """at a pseudo-terminal, as a person sees it

    The typed dialogue: the echo, empty and blank lines, é, a line of 300
    characters, 256 characters and one Ctrl-D; Ctrl-D on an empty line and
    after typed text, Ctrl-C."""
    with Terminal(program) as t:
        check("terminal: nothing more until a line is typed", t.settle(), b"")
        for what, line, end, answers in TYPED:
            if end:
                t.line(what, line, answers)
            else:
                # Sent by one Ctrl-D, with no line end.
                t.type(line + b"\x04")
                want = line + render.crlf(render.replies(answers))
                require(f"terminal: {what}, by Ctrl-D", t.expect(want) + t.settle(), want)
        t.type(b"\x04")
        require("terminal: Ctrl-D on an empty line closes the prompt line",
                t.expect(render.crlf(render.ENDED)), render.crlf(render.ENDED))
        require("terminal: Ctrl-D ends it with status 0, stderr empty", t.close(), (0, b""))

    # After typed text, the first Ctrl-D sends the text without a line end,
    # and the program waits for the rest of that line; the second ends input.
    with Terminal(program) as t:
        t.type(b"abc\x04")
        require("terminal: text and one Ctrl-D get no answer yet",
                t.expect(b"abc") + t.settle(), b"abc")
        t.type(b"\x04")
        want = render.crlf(render.report(b"a", 97) + render.PROMPT + render.ENDED)
        require("terminal: the second Ctrl-D answers the text and ends input", t.expect(want),
                want)
        require("terminal: status 0 after the second Ctrl-D", t.close(), (0, b""))

    with Terminal(program) as t:
        t.type(b"\x03")
        check("terminal: Ctrl-C stops it", t.close(), (-signal.SIGINT, b""))


# The modes that can be run on a build that a test names.
ON_A_BUILD = ("pipe", "ends")


def on_build(kind, binary_dir, config, mode, *argv):
    """MODE (pipe or ends) on the build that a test names, once its program
    is proved to be that build (KIND sanitized, unsigned-char or clang, of
    the configuration CONFIG), so that the test cannot run another

    The tests MODE-KIND: pipe-unsigned-char, `pipe` on a build with plain
    `char` unsigned (`-funsigned-char`), as on ARM; pipe-sanitized and
    ends-sanitized, under AddressSanitizer and UndefinedBehaviorSanitizer;
    pipe-clang and ends-clang, on the clang build.  The proof, which stops
    the test there if it fails: the program is in that build's folder (a
    multi-config build's, in the folder of the configuration tested), the
    compile command of the configuration tested (a multi-config build holds
    one for each) has that configuration's flags and `-funsigned-char`,
    `-fsanitize=address,undefined` or clang++; the sanitized program calls
    both sanitizers' runtimes."""
    if kind not in build_record.KINDS:
        raise checks.WrongCall(f"the kind of build is one of {', '.join(build_record.KINDS)},"
                               f" not {kind!r}")
    if mode not in ON_A_BUILD:
        raise checks.WrongCall(f"the mode is one of {', '.join(ON_A_BUILD)}, not {mode!r}")
    failed = len(checks.failures)
    build_record.built_as(kind, binary_dir, config, argv[-1])
    if len(checks.failures) > failed:
        raise checks.Abandoned(f"{os.path.relpath(argv[-1])} is the {kind} build")
    MODES[mode](*argv)


MODES = {
    "pipe": pipe,
    "case": case,
    "setvbuf": setvbuf,
    "lockstep": lockstep,
    "ends": ends,
    "terminal": terminal,
    "writes": writes,
    "on-build": on_build,
}
