"""A running program read as a person or a pipe would: bounded reads that
stop at the first thing that is wrong, the program at a pseudo-terminal,
and the screen that tmux draws of it."""

import fcntl
import os
import select
import signal
import subprocess
import tempfile
import termios
import time

import render
from checks import Abandoned, require
from processes import finish, reap
from waits import AFTER_WRONG, DRAWN, POLL, PROMPTLY, QUIET, A_TOOL, until


class BoundedReader:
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
        seconds have passed.  What went wrong is read on for AFTER_WRONG
        seconds more, so that the failure shows it."""
        got = b""
        deadline = time.monotonic() + wait
        while got != want and want.startswith(got) and time.monotonic() < deadline:
            chunk = self.read(POLL)
            if chunk is None:
                return got
            got += chunk
        if got != want:
            got += self.settle(AFTER_WRONG)
        return got

    def first_prompt(self, name):
        """The first prompt comes at once, before any input: every check
        after it depends on that."""
        require(f"{name}: the first prompt comes before any input", self.expect(render.PROMPT),
                render.PROMPT)

    def settle(self, wait=QUIET):
        """What arrives until nothing has for `wait` seconds: a program that
        waits for input sends nothing.  One that goes on writing is cut
        short after PROMPTLY seconds."""
        got = b""
        deadline = time.monotonic() + PROMPTLY
        while time.monotonic() < deadline:
            chunk = self.read(wait)
            if not chunk:
                break
            got += chunk
        return got



class Terminal(BoundedReader):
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
            self.first_prompt("terminal")
        except Abandoned:
            reap(self.proc)
            os.close(self.fd)
            raise

    def type(self, data):
        os.write(self.fd, data)

    def line(self, name, typed, answers):
        """Types a line and Enter; what the terminal shows must be its echo
        and then `answers`, and nothing more while the program waits."""
        self.type(typed + b"\r")
        want = render.typed(typed, answers)
        require("terminal: " + name, self.expect(want) + self.settle(), want)

    def close(self):
        status = finish(self.proc)
        os.close(self.fd)
        return status, self.proc.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        reap(self.proc)


def could_become(rows, want):
    """Whether a screen's rows could still become the rows `want` as more
    is drawn: there are no more rows than `want` has, each but the last is
    the row wanted there, and the last is the start of its own.  A screen
    has a row at least (Screen.lines())."""
    n = len(rows)
    return n <= len(want) and rows[:-1] == want[:n - 1] and want[n - 1].startswith(rows[-1])


class Screen:
    """A program in a fresh tmux session of its own, 80 columns wide: what
    tmux's terminal emulator shows is what a person at that terminal reads,
    however the program drew it.  The pane stays when the program ends, so
    that its last screen can be read."""

    def __init__(self, argv, env):
        self.folder = tempfile.TemporaryDirectory()
        self.tmux = ["tmux", "-S", os.path.join(self.folder.name, "tmux"), "-f", os.devnull]
        # A server of its own, even when the tests themselves run in tmux.
        env = {k: v for k, v in env.items() if k != "TMUX"}
        # The pane stays when the program ends, with no word of tmux's own
        # added to what it shows.
        subprocess.run(self.tmux + ["new-session", "-d", "-x", "80", "-y", "24", *argv,
                                    ";", "set-option", "remain-on-exit", "on",
                                    ";", "set-option", "remain-on-exit-format", ""],
                       check=True, env=env, timeout=A_TOOL)

    def tmux_out(self, *args):
        return subprocess.run(self.tmux + list(args), capture_output=True, check=True,
                              timeout=A_TOOL).stdout.decode()

    def pane(self, facts):
        """tmux's facts about the pane, such as #{pane_tty}."""
        return self.tmux_out("display-message", "-p", facts).strip()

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
        fd = os.open(self.pane("#{pane_tty}"), os.O_RDWR | os.O_NOCTTY)
        try:
            return not termios.tcgetattr(fd)[3] & termios.ICANON
        finally:
            os.close(fd)

    def ended(self):
        return self.pane("#{pane_dead}") == "1"

    def expect(self, want, wait=PROMPTLY, mask=lambda row: row):
        """The rows, once they are `want` and have stayed so for DRAWN
        seconds.  Rows that cannot become `want` as more is drawn, held as
        long, end the wait at once, as does the program's end.  `mask` is
        applied to every row before it is compared."""
        seen = {"rows": None, "since": time.monotonic()}

        def drawn():
            rows = [mask(row) for row in self.lines()]
            if rows != seen["rows"]:
                seen.update(rows=rows, since=time.monotonic())
                return False
            return (time.monotonic() - seen["since"] >= DRAWN
                    and (rows == want or not could_become(rows, want))) or self.ended()

        until(drawn, wait)
        return seen["rows"]

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=A_TOOL)
        self.folder.cleanup()
