"""charcode.exe, the home platform's program, under Wine: its build and the
C runtime it imports, through pipes, its ends and its writes, and at Wine's
console read off a screen; and the set-up and end of the Wine prefix that
these tests share (wine.py tells which prefix each test runs under)."""

import concurrent.futures
import contextlib
import os
import sys
import tempfile
import threading
import time

import model
import render
import tracing
import wine
from binaries import MINGW, OBJDUMP, RUNTIMES, runtime_imports
from cases import CASES, TRACED, TYPED
from checks import WrongCall, check, require
from processes import configure_and_build, driver_command, run
from stand_ins import stand_in
from terminal import Screen
from tools import need
from waits import A_TOOL, UNDER_WINE, WINE_CONSOLE, until
from wine import Wine


def wine_start(prefix):
    """sets up the Wine prefix that the Windows tests share, and its server,
    before the first of them

    wine-stop ends them after the last.  The console and write tests each
    run a server of their own on a linked copy of it, a console test one for
    each of its sessions (a second console under one server gets its keys
    seconds late, and a server that strace traces with the program can
    hang); the table at the top of `tests/lib/wine.py` tells which test runs
    under which prefix."""
    wine.start(prefix)


def wine_stop(prefix):
    """ends the shared Wine prefix's server and every program left under it,
    after the last of the Windows tests, and removes the prefix (see
    wine-start)"""
    wine.stop(prefix)


def windows_build(cmake, src, out, toolchain, runtime):
    """cross-builds charcode.exe with mingw-w64, once, for the Windows tests
    that share it, and checks that it imports the C runtime RUNTIME (msvcrt
    or ucrt) alone

    On msvcrt (windows-build, for windows, windows-console, windows-writes,
    random-windows and plain-cpack) it must import KERNEL32.dll and msvcrt.dll
    alone; on the Universal C Runtime (windows-ucrt-build, for windows-ucrt,
    windows-ucrt-console and windows-ucrt-writes, the same tests on that
    build) KERNEL32.dll and api-ms-win-crt-* DLLs alone, no msvcrt.dll."""
    if runtime not in RUNTIMES:
        raise WrongCall(f"the runtime is one of {', '.join(RUNTIMES)}, not {runtime!r}")
    need(MINGW, OBJDUMP)
    configure_and_build(cmake, src, out, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    runtime_imports(f"built on {runtime}: charcode.exe", os.path.join(out, "charcode.exe"),
                    runtime)


def windows(exe):
    """the piped cases under Wine, and its ends

    The table with CR LF line ends and byte 26 as the end, a few cases at a
    time; `/dev/full`."""
    argv = ["wine", exe]
    cases = [(name, *render.windows_run(data)) for name, data, _ in CASES]
    with Wine.shared() as prefix, concurrent.futures.ThreadPoolExecutor(4) as pool:
        # Every case ends as this one does: should it hang, none is run.
        data, output = render.windows_run(b"")
        want = (output, b"", 0)
        require("no input: the prompt line closed, status 0", prefix.run(argv, data, want), want)
        # Most of a run under Wine is its start: a few run at once.
        try:
            runs = pool.map(lambda case: prefix.run(argv, case[1], (case[2], b"", 0)), cases)
            for (name, _, output), got in zip(cases, runs):
                want = (output, b"", 0)
                if got[2] is None:
                    require(name + ": ends within the time limit", got, want)
                check(name, got, want)
        finally:
            pool.shutdown(cancel_futures=True)

        with open("/dev/full", "wb") as full:
            check("standard output /dev/full: status 1, stderr empty",
                  prefix.run(argv, render.crlf(b"A\n"), (b"", b"", 1), stdout=full),
                  (b"", b"", 1))


def windows_writes(exe):
    """three writes a cycle under Wine, each with its bytes, seen with
    strace

    `writes` under Wine, each write with CR LF."""
    if not tracing.optional_strace():
        return
    answers = model.windows_answers(TRACED)
    data, want = render.crlf(TRACED), (render.windows_pipe(answers), b"", 0)
    # Wine's server traces its own programs at times: one that strace
    # holds gets a server of its own, so that the other tests' is never
    # kept waiting on it.
    with Wine.own_copy() as prefix:
        made, got = tracing.traced_writes(["wine", exe],
                                   runner=lambda argv: prefix.run(argv, data, want))
    require("a traced run answers as any run", got, want)
    tracing.check_writes(f"{len(answers)} answers", made,
                         [render.crlf(piece) for piece in render.writes_due(answers)])


PROMPT = render.PROMPT.decode()
# The console delivers typed keys in its code page, 437.
CODE_PAGE = "cp437"


def echoed(text):
    """What the console echoes for typed text: each control key, the tab
    and Ctrl-Z among them, as ^ and its letter."""
    return "".join("^" + chr(64 + ord(c)) if ord(c) < 32 else c for c in text)


# Each session's pane is a terminal with no suspend character, as a Windows
# console has no job control: a typed Ctrl-Z reaches Wine's console, where
# the terminal would otherwise take it as its suspend key, and Wine would
# never see it.  Once the program has ended, the shell writes its status
# where the program left the cursor, so that the screen shows both how it
# left its last line and how it ended.  (tmux's own #{pane_dead_status} is
# not used: now and then it stays empty once the pane has closed.)
AT_CONSOLE = 'stty susp undef && "$@"; printf "[ended, status %s]" "$?"'


def ended_mark(status):
    return f"[ended, status {status}]"


class Console:
    """A session at Wine's console, in a pane of its own, and the text that
    its screen must show: the first prompt, and each line typed with its
    echo and the answers it brings."""

    def __init__(self, screen, name, last_try):
        self.screen, self.name, self.text = screen, name, PROMPT
        self.last_try, self.prompted = last_try, False
        # The ends of rows whose start Wine draws wrongly: only they are read.
        self.read_from = []

    def mask(self, row):
        return next((end for end in self.read_from if row.endswith(end)), row)

    def shows(self, what, wait=UNDER_WINE):
        """The screen must come to show the text so far.  One that looks
        like Wine's own failing, on the first try, has the session tried
        again."""
        want = [self.mask(row) for row in render.rows(self.text)]
        # The screen shows no empty rows below its last text.
        while want[-1] == "":
            want.pop()
        rows = self.screen.expect(want, wait, self.mask)
        if rows != want and not self.last_try and \
                wine.console_hiccup(rows, want, self.prompted, self.screen.ended()):
            raise wine.Hiccup(f"{self.name}: {what}: {rows!r}")
        require(f"{self.name}: {what}", rows, want)

    def start(self):
        self.shows("the first prompt shows before anything is typed", wait=WINE_CONSOLE)
        self.prompted = True
        # Wine sets the terminal's mode a moment after the prompt shows.
        def reads_keys():
            return not self.screen.ended() and self.screen.raw()

        until(lambda: self.screen.ended() or reads_keys(), WINE_CONSOLE)
        require(f"{self.name}: Wine's console reads keys before anything is typed",
                reads_keys(), True)

    def line(self, typed, ctrl_z=False, answers=None):
        """Types a line, then Ctrl-Z when `ctrl_z`, then Enter, which must
        bring `answers`, or else what the rule answers.  At the console,
        Wine's C runtime ends the input at a typed Ctrl-Z as it does at a
        byte 26 in a pipe: the text typed before it on its line is read, and
        then the input has ended."""
        self.screen.type(typed)
        if ctrl_z:
            self.screen.key("C-z")
        self.screen.key("Enter")
        data = typed.encode(CODE_PAGE) + (b"\x1a" if ctrl_z else b"") + b"\n"
        if answers is None:
            answers = model.windows_answers(data)
        echo = echoed(typed + ("\x1a" if ctrl_z else ""))
        self.text += render.entered(echo.encode(CODE_PAGE), answers).decode(CODE_PAGE)

    def enter(self, what, line, answers):
        """A line of the typed dialogue (TYPED in cases.py), typed and
        entered, and what it must bring on the screen.  The console delivers
        a character past ASCII as its byte in code page 437, which is then
        the one answered, by the rule's value; Wine draws that byte back
        wrongly, so only what follows it in the answer is read."""
        given = []
        for byte, value in answers:
            if byte[0] > 127:
                byte = byte.decode("latin-1").encode(CODE_PAGE)
                value = model.value(byte[0])
                what += f" (as byte {byte[0]} of code page 437, {value})"
                self.read_from.append(render.report_line(b"", value).decode().rstrip("\n"))
            given.append((byte, value))
        self.line(line.decode("latin-1"), answers=given)
        self.shows(what)

    def ends(self, what):
        """The input has ended: the program closes the prompt line and ends,
        with status 0."""
        self.text += render.ENDED.decode() + ended_mark(0)
        self.shows(what + ": then the prompt line closed, and the program ended with status 0")


def dialogue(console):
    console.start()
    # Each line entered, the one with no line end too.
    for what, line, _, answers in TYPED:
        console.enter(what, line, answers)
    console.screen.key("C-c")
    check(f"{console.name}: Ctrl-C stops it", until(console.screen.ended, UNDER_WINE), True)


def ctrl_z_alone(console):
    console.start()
    console.line("", ctrl_z=True)
    console.ends("Ctrl-Z then Enter on an empty line is echoed as ^Z")


def ctrl_z_after_text(console):
    console.start()
    console.line("xyz", ctrl_z=True)
    console.ends("'xyz', Ctrl-Z, Enter is answered for x, 120")


# Each session ends the program its own way, so each has a console of its
# own; they run at once, as most of each is Wine starting.
SESSIONS = {"console": dialogue, "console, Ctrl-Z alone": ctrl_z_alone,
            "console, Ctrl-Z after text": ctrl_z_after_text}


def windows_console(exe):
    """the dialogue at Wine's console, read off a screen, and its ends:
    Ctrl-C, and Ctrl-Z then Enter, alone and after text

    The typed dialogue, in a tmux pane, each line entered; `é` typed in code
    page 437; Ctrl-C; Ctrl-Z then Enter on an empty line and after `xyz`
    (answered for x): the prompt line closed, status 0; each session on a
    console of its own, at once, each line it prints whole; a session that
    looks like Wine's own failing (Wine ended before the first prompt, or
    the screen shows only part of what is due, nothing wrong) is tried once
    more on a fresh copy, and told, as a piped run under Wine is."""
    need("tmux")
    with WholeLines(sys.stdout) as out, contextlib.redirect_stdout(out), \
            concurrent.futures.ThreadPoolExecutor(len(SESSIONS)) as pool:
        sessions = [pool.submit(at_console, exe, name, session)
                    for name, session in SESSIONS.items()]
        for session in sessions:
            session.result()


class WholeLines:
    """Standard output for threads that print at once, as the console
    sessions do: what each thread writes is held until its line ends, and
    then written whole, so that no line of one session runs into another's
    (print() writes a line's text and its end apart)."""

    def __init__(self, out):
        self.out, self.lock, self.held = out, threading.Lock(), {}

    def write(self, text):
        with self.lock:
            thread = threading.get_ident()
            lines, end, rest = (self.held.pop(thread, "") + text).rpartition("\n")
            if rest:
                self.held[thread] = rest
            if end:
                self.out.write(lines + end)
                self.out.flush()
        return len(text)

    def flush(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # What a thread left without a line end.
        for rest in self.held.values():
            self.out.write(rest + "\n")
        self.out.flush()


def at_console(exe, name, session):
    # A console program after the first under one Wine server is slow to
    # get its keys (seconds): each console has a server of its own.  A
    # session that looks like Wine's own failing is tried once more, on a
    # fresh copy.
    for last_try in (False, True):
        with Wine.own_copy() as prefix:
            screen = Screen(["sh", "-c", AT_CONSOLE, "sh", "wine", exe], prefix.env)
            try:
                session(Console(screen, name, last_try))
                return
            except wine.Hiccup as e:
                prefix.tried_again(e)
            finally:
                screen.close()


# Stand-ins for the program under Wine, for the check of the console
# sessions' rule, each logging its start.
STAND_IN_PROGRAMS = {
    # Wine's own failing: ended before its first prompt, having shown nothing.
    "gone": "exit 1",
    # A wrong character: a question mark for the prompt's colon.
    "wrong": "printf 'Write your character? '; exec sleep 60",
}


def windows_console_rule():
    """windows-console's rule for Wine's own failing, on stand-ins for Wine
    and the program

    A program that ends before its first prompt is started twice in each
    session, the second time on a fresh prefix, and each retry told; one
    that shows a wrong character once fails at once."""
    need("tmux")
    with tempfile.TemporaryDirectory() as folder:
        wine.stand_ins(folder)
        for name, body in STAND_IN_PROGRAMS.items():
            stand_in(folder, name, f"#!/bin/sh\necho >>{folder}/{name}.log\n{body}\n")
        # No shared prefix: each session sets up a fresh one, by the
        # stand-in.
        env = {k: v for k, v in os.environ.items() if k != wine.SHARED}
        env["PATH"] = folder + os.pathsep + env.get("PATH", "")
        for name, tries in (("gone", 2), ("wrong", 1)):
            began = time.monotonic()
            out, err, status = run(driver_command(20, "windows-console", os.path.join(folder, name)),
                                   b"", wait=A_TOOL, env=env)
            took = time.monotonic() - began
            said = (out + err).decode(errors="replace")
            if status != 1:
                print(said)
            log = os.path.join(folder, name + ".log")
            starts = os.path.getsize(log) if os.path.exists(log) else 0
            check(f"a console session of the {name!r} program: status 1 within"
                  f" {WINE_CONSOLE} s, started {tries} time(s) in each of the"
                  f" {len(SESSIONS)} sessions, each retry told",
                  (status, took < WINE_CONSOLE, starts, said.count("a console session tried again"),
                   "Traceback" in said),
                  (1, True, tries * len(SESSIONS), (tries - 1) * len(SESSIONS), False))


MODES = {
    "windows-console-rule": windows_console_rule,
    "wine-start": wine_start,
    "wine-stop": wine_stop,
    "windows-build": windows_build,
    "windows": windows,
    "windows-console": windows_console,
    "windows-writes": windows_writes,
}
