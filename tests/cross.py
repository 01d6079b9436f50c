"""charcode cross-built for other platforms and run there: 64-bit Windows
under Wine, through pipes and at its console, and 64-bit ARM Linux under
qemu-user."""

import os
import re
import subprocess
import sys
import tempfile
import time

from cases import CASES, marks
from harness import TIMEOUT, check, configure_and_build, dialogue, need, require


def toolchain(src, name):
    return "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", name)


def cross_build(cmake, src, out, name, *options):
    configure_and_build(cmake, src, out, toolchain(src, name), *options)


class Wine:
    """A fresh Wine prefix, set up beforehand and away from the checks'
    pipes (its first start prints set-up chatter), under a server that
    stays up until the end."""

    def __enter__(self):
        self.prefix = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, WINEPREFIX=self.prefix.name, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.quiet(["wineserver", "-p"])
        self.quiet(["wine", "wineboot", "--init"])
        return self

    def quiet(self, argv):
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=self.env, timeout=300)

    def __exit__(self, *exc):
        self.quiet(["wineserver", "-k"])
        self.prefix.cleanup()


def windows_case(data, answers):
    """A piped case as a Windows pipe gives it, as (input, output).  Text
    mode reads CR LF as LF and writes each LF as CR LF, and ends input for
    good at the first Ctrl-Z (byte 26): the answers are those before the one
    for it."""
    if b"\x1a" in data:
        answers = answers[:answers.index((b"\x1a", 26))]
    return data.replace(b"\n", b"\r\n"), dialogue(answers).replace(b"\n", b"\r\n")


def under_wine(argv, data, env, want):
    """(stdout, stderr, status) of a piped run under Wine.  On a loaded
    machine Wine itself now and then fails to start a program, or leaves one
    hanging at its end; a run that does not give `want` is tried once more
    before it counts, so only a fault that repeats fails a check."""
    for attempt in (1, 2):
        try:
            r = subprocess.run(argv, input=data, capture_output=True, timeout=15, env=env)
            got = (r.stdout, r.stderr, r.returncode)
        except subprocess.TimeoutExpired as e:
            got = (e.stdout, b"no end within 15 s", None)
        if got == want or attempt == 2:
            return got
        print(f"note: run again under Wine after {got!r}")


def windows(cmake, src, build):
    need("x86_64-w64-mingw32-g++", "wine", "wineserver")
    out = os.path.join(build, "windows")
    cross_build(cmake, src, out, "mingw-w64-x86_64.cmake")
    argv = ["wine", os.path.join(out, "charcode.exe")]
    with Wine() as wine:
        for name, data, answers in CASES:
            data, output = windows_case(data, answers)
            want = (output, b"", 0)
            check(name, under_wine(argv, data, wine.env, want), want)


class Screen:
    """A program in a fresh tmux session of its own, 80 columns wide: what
    tmux's terminal emulator shows is what a person at that terminal reads,
    however the program drew it."""

    def __init__(self, argv, env):
        self.tmux = ["tmux", "-L", f"charcode-{os.getpid()}", "-f", os.devnull]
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

    def settle(self, done=lambda lines: True, wait=TIMEOUT):
        """The lines, once `done` holds for them and nothing has changed
        for a second, or as they stand when `wait` seconds have passed."""
        deadline = time.monotonic() + wait
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            now = self.lines()
            if now != last:
                last, since = now, time.monotonic()
            elif done(now) and time.monotonic() - since >= 1:
                break
            time.sleep(0.1)
        return last

    def ended(self):
        return self.tmux_out("display-message", "-p", "#{pane_dead}").strip() == "1"

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=TIMEOUT)


PROMPT = "Write your character:"


def rows(text):
    """A line as an 80-column screen shows it, without trailing blanks."""
    return [text[i:i + 80].rstrip() for i in range(0, len(text), 80)] or [""]


def answered(typed, value):
    """The rows a typed line and its answer add: the line echoed after the
    prompt, the answer, an empty row and the next prompt."""
    return rows(f"{PROMPT} {typed}") + [f"{typed.lstrip()[0]} in integer equal to {value}.",
                                        "", PROMPT]


def windows_console(cmake, src, build):
    need("x86_64-w64-mingw32-g++", "wine", "wineserver", "tmux")
    out = os.path.join(build, "windows-console")
    cross_build(cmake, src, out, "mingw-w64-x86_64.cmake")
    with Wine() as wine:
        screen = Screen(["wine", os.path.join(out, "charcode.exe")], wine.env)
        try:
            console_dialogue(screen)
        finally:
            screen.close()


def console_dialogue(screen):
    def prompts(lines):
        return lines[-1] == PROMPT

    # Wine sets the terminal's mode a moment after the prompt shows: like a
    # person, read the prompt and wait for a quiet screen before typing.
    require("console: the first prompt shows before anything is typed",
            screen.settle(prompts, wait=20), [PROMPT])

    screen.type("A")
    screen.key("Enter")
    want = answered("A", 65)
    check("console: a typed A is echoed and answered with 65", screen.settle(prompts), want)

    # No answer and no new prompt: the typed lines just stand there, and
    # the console shows the tab as ^I.
    screen.key("Enter")
    screen.type(" \t ")
    screen.key("Enter")
    shown = screen.settle(lambda lines: len(lines) > len(want))
    check("console: an empty line and a blank line get nothing",
          shown[len(want) - 1:], [PROMPT, " ^I"])
    start = len(shown)
    screen.type("  dog")
    screen.key("Enter")
    shown = screen.settle(prompts)
    check("console: '  dog' is answered for d, 100",
          shown[start:], rows("  dog") + answered("  dog", 100)[1:])
    start = len(shown) - 1

    # The second cycle takes the 257th mark without waiting, and the
    # console echoes nothing for it.
    line = marks(300).decode()
    screen.type(line)
    screen.key("Enter")
    shown = screen.settle(lambda lines: prompts(lines) and len(lines) > start + 5)
    check("console: 300 marks get answers for the 1st and the 257th, then it waits",
          shown[start:],
          answered(line, 97)[:-1] + [f"{PROMPT} w in integer equal to 119.", "", PROMPT])
    start = len(shown) - 1

    # The console delivers é in its code page, 437: byte 130.  Wine draws
    # that byte back wrongly, so only the value is read.
    screen.type("é")
    screen.key("Enter")
    shown = screen.settle(prompts)
    check("console: é arrives as byte 130 of code page 437, -126",
          [re.sub(r"^.? in integer", "_ in integer", line) for line in shown[start + 1:]],
          ["_ in integer equal to -126.", "", PROMPT])

    screen.key("C-c")
    deadline = time.monotonic() + TIMEOUT
    while not screen.ended() and time.monotonic() < deadline:
        time.sleep(0.1)
    check("console: Ctrl-C stops it", screen.ended(), True)


def aarch64(cmake, src, build):
    """On 64-bit ARM Linux plain char is unsigned.  The cross build's own
    tests run its program under qemu-user, through the emulator its
    toolchain file names."""
    need("aarch64-linux-gnu-g++", "qemu-aarch64")
    out = os.path.join(build, "aarch64")
    cross_build(cmake, src, out, "aarch64-linux-gnu.cmake", "-DBUILD_TESTING=ON",
                "-DCHARCODE_WERROR=ON", "-DPython3_EXECUTABLE=" + sys.executable)
    with open(os.path.join(out, "charcode"), "rb") as f:
        header = f.read(20)
    check("aarch64: the program is a 64-bit ARM one (ELF machine 183)",
          (header[:4], header[4], int.from_bytes(header[18:20], "little")), (b"\x7fELF", 2, 183))
    ctest = os.path.join(os.path.dirname(cmake), "ctest")
    r = subprocess.run([ctest, "--test-dir", out, "--output-on-failure", "--no-tests=error"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    sys.stdout.write(r.stdout.decode(errors="replace"))
    check("aarch64: its pipe, lockstep and ends tests pass under qemu-user", r.returncode, 0)
