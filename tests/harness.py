"""What every kind of check shares: the record of checks, bounded runs and
reads that stop at the first thing that is wrong, build steps, and skipping
where a tool is missing."""

import difflib
import fcntl
import re
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

import render

# The release command's list of the caller's build variables, so that the
# tests' plain configures and a release build leave out the same ones.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "packaging"))
from release import CALLER_BUILD_VARIABLES  # noqa: E402  pylint: disable=wrong-import-position

# The factor for every wait and time limit of the tests, on a slow machine:
# CONTRIBUTING.md tells how it is set.  A build's tests are configured with
# one, which CTest's own limits follow and which CMake gives each test under
# the second name; the one exported when a test runs must be the same.
TIME_SCALE = "CHARCODE_TIME_SCALE"
CONFIGURED_SCALE = "CHARCODE_CONFIGURED_TIME_SCALE"


def time_scale(environ):
    """(the factor, None), or (None, why the value given cannot be
    honoured): the exported factor, else the configured one, else 1."""
    exported = environ.get(TIME_SCALE, "")
    configured = environ.get(CONFIGURED_SCALE, "")
    for name, value in ((TIME_SCALE, exported), (CONFIGURED_SCALE, configured)):
        if value and not (value.isdigit() and int(value) >= 1):
            return None, f"{name} must be a whole number of 1 or more, not {value!r}"
    if exported and configured and int(exported) != int(configured):
        return None, (f"{TIME_SCALE}={exported} is exported, but these tests were configured"
                      f" with {configured}, and CTest's time limits cannot follow: configure"
                      f" again with it exported (or with -D{TIME_SCALE}={exported})")
    return int(exported or configured or 1), None


SCALE, WHY_NOT = time_scale(os.environ)
if WHY_NOT:
    sys.exit("FAIL " + WHY_NOT)


def scaled(seconds):
    """A wait or a time limit, stretched by the time scale."""
    return seconds * SCALE


# The waits, in seconds, each named for what it waits for.  Every one is a
# bound, not a pause: a wait ends as soon as what it waits for has come.
# An answer that the program owes at once, or the end of a program that has
# nothing left to read.
PROMPTLY = scaled(3)
# The same for a program under strace, which stops it at every call traced.
UNDER_STRACE = 2 * PROMPTLY
# A piped run under Wine, most of which is Wine starting the program.
UNDER_WINE = scaled(5)
# Wine's console, from its start to its first prompt, and to reading keys.
WINE_CONSOLE = scaled(20)
# Silence that shows a program is waiting for input: nothing more came for
# this long.
QUIET = scaled(0.3)
# What arrives after a read has gone wrong is gathered this long more, so
# that the failure shows it.
AFTER_WRONG = scaled(0.2)
# A screen unchanged this long has been drawn.
DRAWN = scaled(0.5)
# Between two looks at something that is to change.
POLL = 0.05
# A few runs of the program, one after another in one shell.
A_FEW_RUNS = 2 * PROMPTLY
# Tools other than the program (a build step aside).
TIMEOUT = scaled(30)
# A slow tool: lintian, an analyser, or Wine setting up a prefix.
SLOW_TOOL = scaled(120)
# A build step, or a cross build's own tests.
BUILDING = scaled(600)


def until(holds, wait, poll=POLL):
    """Whether `holds()` came true within `wait` seconds, looked at every
    `poll` seconds."""
    deadline = time.monotonic() + wait
    while not holds():
        if time.monotonic() >= deadline:
            return False
        time.sleep(poll)
    return True

failures = []
# Checks that were not made for want of a tool: a mode with any, and no
# failure, is reported as skipped.
skipped = []


def check(name, got, want):
    """A check that the mode goes on after, whatever its outcome: `got`
    must equal `want`.  A failure shows where they differ."""
    if got != want:
        failures.append(name)
        print(f"FAIL {name}\n{difference(got, want)}")
        return False
    print(f"ok {name}")
    return True


# A short value of one line is shown whole; any other as the lines around
# its first difference, at most this many of them.
SHOWN = 4000
AROUND = 3
DIFF_LINES = 40


def difference(got, want):
    """What was wanted and what came: both whole when each is short and
    holds no text of more than one line, else, as test_cmp shows it, a
    unified diff of the lines around the first difference (a text's lines,
    a list's items), with its offset.  Tuples of the same length, such as
    (stdout, stderr, status), are compared part by part."""
    if whole(got) and whole(want):
        return f"  want {want!r}\n  got  {got!r}"
    if isinstance(got, tuple) and isinstance(want, tuple) and len(got) == len(want):
        return "\n".join(f"  part {i}:\n" + difference(g, w)
                         for i, (g, w) in enumerate(zip(got, want)) if g != w)
    at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want))) \
        if hasattr(got, "__len__") and hasattr(want, "__len__") else 0
    diff = list(difflib.unified_diff(lines(want), lines(got), "want", "got", n=AROUND,
                                     lineterm=""))
    start = changed_column(diff[2:])
    more = f"\n  ... and {len(diff) - DIFF_LINES} more lines of diff" \
        if len(diff) > DIFF_LINES else ""
    return (f"  first difference at offset {at}, of {length(want)} wanted and {length(got)}"
            " got:\n" + "\n".join("  " + cut(line, start) for line in diff[:DIFF_LINES]) + more)


def whole(value):
    """Whether a failure shows a value whole: short, and holding no text of
    more than one line."""
    if len(repr(value)) > SHOWN:
        return False
    if isinstance(value, (bytes, str)):
        return len(value.splitlines()) <= 1
    if isinstance(value, (list, tuple)):
        return all(whole(item) for item in value)
    return True


def lines(value):
    """A value as the lines that a diff of it shows."""
    if isinstance(value, (bytes, str)):
        return [repr(line) for line in value.splitlines(keepends=True)]
    if isinstance(value, (list, tuple)):
        return [repr(item) for item in value]
    return [repr(value)]


# A line of a diff is cut to this many characters, around where the first
# changed line differs: an output with no line end would otherwise be one
# line of all of it.
LINE = 200


def changed_column(diff):
    """Where the first line that a diff takes out differs from the first it
    puts in."""
    taken = next((line[1:] for line in diff if line.startswith("-")), "")
    put = next((line[1:] for line in diff if line.startswith("+")), "")
    return next((i for i, (a, b) in enumerate(zip(taken, put)) if a != b),
                min(len(taken), len(put)))


def cut(line, column):
    """A diff's line, cut to LINE characters around `column` when longer."""
    mark, text = line[:1], line[1:]
    if len(text) <= LINE:
        return line
    begin = max(0, min(column - LINE // 2, len(text) - LINE))
    return (mark + ("..." if begin else "") + text[begin:begin + LINE]
            + ("..." if begin + LINE < len(text) else "") + f" ({len(text)} characters)")


def length(value):
    return len(value) if hasattr(value, "__len__") else "?"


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
        except BaseException:
            # The mode's time limit, say: what the run started goes too.
            os.killpg(p.pid, signal.SIGKILL)
            raise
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
                       stderr=subprocess.STDOUT, timeout=kw.pop("timeout", BUILDING), **kw)
    if r.returncode != 0:
        sys.stdout.write(r.stdout.decode(errors="replace"))
        raise SystemExit(f"FAIL {' '.join(argv)}: status {r.returncode}")
    return r.stdout


def plain_environment():
    """The environment less what would choose a compiler, flags, a build
    type, a generator or an install's folder for CMake, so that a configure
    gets the project's own defaults."""
    return {k: v for k, v in os.environ.items() if k not in CALLER_BUILD_VARIABLES}


def configure_and_build(cmake, src, out, *options, env=None):
    """A Release build of charcode in `out`, by the given CMake."""
    step([cmake, "-S", src, "-B", out, "-DCMAKE_BUILD_TYPE=Release", *options], env=env)
    step([cmake, "--build", out], env=env)


# Every tool a check runs beyond Python and the build's own CMake and
# compiler, and the Debian package that brings it.  A skip names the
# package, and `.ci/run` must install every one of them.
PACKAGES = {
    "aarch64-linux-gnu-g++": "g++-aarch64-linux-gnu",
    "apt-cache": "apt",
    "clang++": "clang",
    "clang-tidy": "clang-tidy",
    "cppcheck": "cppcheck",
    "dpkg-deb": "dpkg",
    "dpkg-query": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "faketime": "faketime",
    "file": "file",
    "git": "git",
    "groff": "groff",
    "i686-linux-gnu-g++": "g++-i686-linux-gnu",
    "lintian": "lintian",
    "man": "man-db",
    "msibuild": "msitools",
    "msiinfo": "msitools",
    "nsenter": "util-linux",
    "ninja": "ninja-build",
    "objdump": "binutils",
    "prlimit": "util-linux",
    "qemu-aarch64": "qemu-user",
    "qemu-i386": "qemu-user",
    "qemu-s390x": "qemu-user",
    "readelf": "binutils",
    "rpm": "rpm",
    "rpmbuild": "rpm",
    "rpmlint": "rpmlint",
    "s390x-linux-gnu-g++": "g++-s390x-linux-gnu",
    "strace": "strace",
    "tmux": "tmux",
    "unshare": "util-linux",
    "wine": "wine",
    "wineserver": "wine",
    "wixl": "wixl",
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64",
    "x86_64-w64-mingw32-objdump": "g++-mingw-w64-x86-64",
}


def dynamic_symbols(program):
    """The names in a program's dynamic symbol table, without versions."""
    need("readelf")
    shown = step(["readelf", "--dyn-syms", "--wide", program]).decode()
    rows = [line.split() for line in shown.splitlines()]
    # Each symbol's row: its number and a colon, then the value, size,
    # type, binding, visibility, section and name.
    return {row[7].split("@")[0] for row in rows
            if len(row) >= 8 and row[0].rstrip(":").isdigit()}


def headers(program):
    """A program's program headers and dynamic section, as readelf shows
    them, and from them (the dynamic loader it names, the shared libraries
    it needs), each a list."""
    need("readelf")
    shown = step(["readelf", "--wide", "-d", "-l", program]).decode()
    return shown, (re.findall(r"Requesting program interpreter: (.*)\]", shown),
                   re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", shown))


def under_ci():
    """Whether this is CI, where every tool has been installed: CI set, and
    not to a word that means no."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no", "off")


def skip(why):
    """reports the test skipped, for the reason WHY"""
    print("skipped: " + why)
    # The tests that depend on this one's set-up are skipped with it.
    mark = os.environ.get(SKIP_MARK)
    if mark:
        with open(mark, "w", encoding="utf-8") as f:
            f.write(why)
    sys.exit(1 if under_ci() else 77)


# A set-up test (a CTest fixture) that is skipped leaves its reason in the
# file that this variable names; a test that depends on it has the same
# file in a variable of its own, CHARCODE_SET_UP_<fixture>, and is skipped
# as well, where it would fail for want of what the set-up makes.
SKIP_MARK = "CHARCODE_SKIP_MARK"
SET_UP = "CHARCODE_SET_UP_"


def set_ups_made():
    """Skips the test when a set-up that it depends on was skipped; clears
    the mark of its own when it is a set-up itself."""
    mark = os.environ.get(SKIP_MARK)
    if mark and os.path.exists(mark):
        os.unlink(mark)
    for name, path in sorted(os.environ.items()):
        if name.startswith(SET_UP) and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                skip(f"its set-up, {name[len(SET_UP):]}, was skipped: {f.read()}")


def missing(tools):
    """The tools that are not on PATH, as "TOOL (install PACKAGE)"."""
    return [f"{t} (install {PACKAGES[t]})" for t in tools if shutil.which(t) is None]


def need(*tools):
    """The mode cannot run at all without these tools."""
    lacking = missing(tools)
    if lacking:
        skip("missing " + ", ".join(lacking))


def optional(tool, what):
    """Whether `tool` is here for the checks of `what`.  Without it they are
    not made, and the mode is reported as skipped, not as passed; under CI,
    where every tool has been installed, a missing one fails at once."""
    lacking = missing([tool])
    if not lacking:
        return True
    if under_ci():
        skip(f"missing {lacking[0]}, for {what}")
    print(f"skipped: {what}: missing {lacking[0]}")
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
            self.first_prompt("terminal")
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
        require("terminal: " + name, self.expect(want) + self.settle(), want)

    def close(self):
        status = finish(self.proc)
        os.close(self.fd)
        return status, self.proc.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        reap(self.proc)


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
                       check=True, env=env, timeout=TIMEOUT)

    def tmux_out(self, *args):
        return subprocess.run(self.tmux + list(args), capture_output=True, check=True,
                              timeout=TIMEOUT).stdout.decode()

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
        def could_become(rows):
            n = len(rows)
            return (n <= len(want) and rows[:-1] == want[:n - 1]
                    and want[n - 1].startswith(rows[-1]))

        seen = {"rows": None, "since": time.monotonic()}

        def drawn():
            rows = [mask(row) for row in self.lines()]
            if rows != seen["rows"]:
                seen.update(rows=rows, since=time.monotonic())
                return False
            return (time.monotonic() - seen["since"] >= DRAWN
                    and (rows == want or not could_become(rows))) or self.ended()

        until(drawn, wait)
        return seen["rows"]

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True, timeout=TIMEOUT)
        self.folder.cleanup()
