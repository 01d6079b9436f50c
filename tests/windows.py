"""charcode.exe, the home platform's program, under Wine: through pipes,
its ends and its writes, and at Wine's console read off a screen; and the
Wine prefix that these tests share."""

import concurrent.futures
import os
import subprocess
import tempfile
import termios
import time

import model
import render
import tracing
import wine
from cases import CASES, TRACED, marks
from harness import PROMPTLY, TIMEOUT, check, configure_and_build, need, require
from wine import MINGW, Wine


def wine_start(prefix):
    """sets up the Wine prefix that the Windows tests share, and its server"""
    wine.start(prefix)


def wine_stop(prefix):
    """ends the shared Wine prefix's server and every program left under it"""
    wine.stop(prefix)


def build(cmake, src, out, toolchain):
    """cross-builds charcode.exe for the Windows tests that share it, and
    checks which C runtime it imports"""
    objdump = "x86_64-w64-mingw32-objdump"
    need(MINGW, objdump)
    configure_and_build(cmake, src, out, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain)
    dump = subprocess.run([objdump, "-p", os.path.join(out, "charcode.exe")],
                          capture_output=True, check=True, timeout=TIMEOUT).stdout.decode()
    dlls = sorted(line.split(":", 1)[1].strip() for line in dump.splitlines()
                  if line.strip().startswith("DLL Name:"))
    # The Universal C Runtime comes as a set of api-ms-win-crt-* DLLs, which
    # one build may import more of than another; msvcrt.dll is one DLL.
    if toolchain.endswith("-ucrt.cmake"):
        check("imports KERNEL32.dll and the Universal C Runtime's api-ms-win-crt-* DLLs alone",
              sorted({"api-ms-win-crt-*" if d.startswith("api-ms-win-crt-") else d
                      for d in dlls}),
              ["KERNEL32.dll", "api-ms-win-crt-*"])
    else:
        check("imports KERNEL32.dll and msvcrt.dll alone", dlls, ["KERNEL32.dll", "msvcrt.dll"])


def piped(exe):
    """the piped cases under Wine, and its ends"""
    argv = ["wine", exe]
    cases = [(name, *render.windows_run(data)) for name, data, _ in CASES]
    with Wine() as prefix, concurrent.futures.ThreadPoolExecutor(4) as pool:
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


def writes(exe):
    """three writes a cycle under Wine, each with its bytes, seen with strace"""
    if not tracing.present():
        return
    answers = model.windows_answers(TRACED)
    data, want = render.crlf(TRACED), (render.windows_pipe(answers), b"", 0)
    # Wine's server traces its own programs at times: one that strace
    # holds gets a server of its own, so that the other tests' is never
    # kept waiting on it.
    with Wine(alone=True) as prefix:
        made, got = tracing.writes(["wine", exe],
                                   runner=lambda argv: prefix.run(argv, data, want))
    require("a traced run answers as any run", got, want)
    tracing.check_writes(f"{len(answers)} answers", made,
                         [render.crlf(piece) for piece in render.writes(answers)])


class Screen:
    """A program in a fresh tmux session of its own, 80 columns wide: what
    tmux's terminal emulator shows is what a person at that terminal reads,
    however the program drew it."""

    def __init__(self, argv, env):
        self.folder = tempfile.TemporaryDirectory()
        self.tmux = ["tmux", "-S", os.path.join(self.folder.name, "tmux"), "-f", os.devnull]
        # A server of its own, even when the tests themselves run in tmux.
        env = {k: v for k, v in env.items() if k != "TMUX"}
        # The pane stays when the program ends, so that its end can be seen.
        subprocess.run(self.tmux + ["new-session", "-d", "-x", "80", "-y", "24", *argv,
                                    ";", "set-option", "remain-on-exit", "on"],
                       check=True, env=env, timeout=TIMEOUT)

    def tmux_out(self, *args):
        return subprocess.run(self.tmux + list(args), capture_output=True, check=True,
                              timeout=TIMEOUT).stdout.decode()

    def lines(self):
        """The screen and what has scrolled off it, as its rows of at most
        80 columns, without the empty rows below the last text."""
        text = self.tmux_out("capture-pane", "-p", "-S", "-")
        return text.rstrip("\n").split("\n")

    def type(self, text):
        self.tmux_out("send-keys", "-l", text)

    def key(self, name):
        self.tmux_out("send-keys", name)

    def raw(self):
        """Whether the program has taken its terminal out of line mode, as
        Wine's console does once it is ready to read keys: typed before,
        they may be lost."""
        fd = os.open(self.tmux_out("display-message", "-p", "#{pane_tty}").strip(),
                     os.O_RDWR | os.O_NOCTTY)
        try:
            return not termios.tcgetattr(fd)[3] & termios.ICANON
        finally:
            os.close(fd)

    def ended(self):
        return self.tmux_out("display-message", "-p", "#{pane_dead}").strip() == "1"

    def expect(self, want, wait=PROMPTLY, mask=lambda row: row):
        """The rows, once they are `want` and nothing has changed for half
        a second.  Rows that cannot become `want` as more is drawn, held for
        half a second, end the wait at once, as does the program's end.
        `mask` is applied to every row before it is compared."""
        def could_become(rows):
            n = len(rows)
            return (n <= len(want) and rows[:-1] == want[:n - 1]
                    and want[n - 1].startswith(rows[-1]))

        deadline = time.monotonic() + wait
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            rows = [mask(row) for row in self.lines()]
            if rows != last:
                last, since = rows, time.monotonic()
            elif time.monotonic() - since >= 0.5 and (rows == want or not could_become(rows)):
                break
            elif self.ended():
                break
            time.sleep(0.05)
        return last

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=TIMEOUT)
        self.folder.cleanup()


PROMPT = render.PROMPT.decode()
# The console delivers typed keys in its code page, 437.
CODE_PAGE = "cp437"


def console(exe):
    """the dialogue at Wine's console, read off a screen"""
    need("tmux")
    # A console program after the first under one Wine server is slow to
    # get its keys (seconds): each console has a server of its own.
    with Wine(alone=True) as wine:
        screen = Screen(["wine", exe], wine.env)
        try:
            console_dialogue(screen)
        finally:
            screen.close()


def console_dialogue(screen):
    # The screen holds the first prompt, and each line typed adds its echo
    # and the answers it brings.
    text = PROMPT

    def enter(name, typed, echo=None, mask=lambda row: row):
        nonlocal text
        screen.type(typed)
        screen.key("Enter")
        answers = model.windows_answers(typed.encode(CODE_PAGE) + b"\n")
        text += render.entered((typed if echo is None else echo).encode(CODE_PAGE),
                               answers).decode(CODE_PAGE)
        want = [mask(row) for row in render.rows(text)]
        # The screen shows no empty rows below its last text.
        while want[-1] == "":
            want.pop()
        require("console: " + name, screen.expect(want, mask=mask), want)

    require("console: the first prompt shows before anything is typed",
            screen.expect(render.rows(text), wait=20), render.rows(text))
    # Wine sets the terminal's mode a moment after the prompt shows.
    deadline = time.monotonic() + 20
    while not screen.raw() and not screen.ended() and time.monotonic() < deadline:
        time.sleep(0.05)
    require("console: Wine's console reads keys before anything is typed", screen.raw(), True)
    enter("a typed A is echoed and answered with 65", "A")
    # No answer and no new prompt: the typed lines just stand there, and
    # the console shows the tab as ^I.
    enter("an empty line gets nothing", "")
    enter("a blank line gets nothing", " \t ", echo=" ^I ")
    enter("'  dog' is answered for d, 100", "  dog")
    # The second cycle takes the 257th character without waiting, and the
    # console echoes nothing for it.
    enter("300 characters get answers for the 1st and the 257th, then it waits",
          marks(300).decode())
    # The console delivers é as byte 130 of its code page; Wine draws that
    # byte back wrongly, so only what follows it in the answer is read.
    after = render.report(b"", -126).decode().split("\n")[0]
    enter("é arrives as byte 130 of code page 437, -126", "é",
          mask=lambda row: after if row.endswith(after) else row)

    screen.key("C-c")
    deadline = time.monotonic() + PROMPTLY
    while not screen.ended() and time.monotonic() < deadline:
        time.sleep(0.05)
    check("console: Ctrl-C stops it", screen.ended(), True)


MODES = {
    "wine-start": wine_start,
    "wine-stop": wine_stop,
    "windows-build": build,
    "windows": piped,
    "windows-console": console,
    "windows-writes": writes,
}
