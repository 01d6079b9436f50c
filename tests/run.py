#!/usr/bin/env python3
"""Runs charcode, the real program, and checks what it writes byte for byte.

  run.py pipe PROGRAM         the table of piped cases (cases.py)
  run.py ends PROGRAM         end of input, failed reads and failed writes
  run.py terminal PROGRAM     at a pseudo-terminal, as a person sees it
  run.py windows SRC BUILD    cross-builds charcode.exe, runs the table under Wine
  run.py install BUILD        installs into a temporary prefix and runs that
  run.py manual PAGE          the manual page passes groff's checks
  run.py skip WHY             a check this machine cannot make

Exits 0 when every check passes, 1 when one fails, and 77 (skipped) when a
tool the check needs is missing, except under CI, where that is a failure.
"""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

from cases import CASES, marks

PROMPT = b"Write your character: "
TIMEOUT = 30

failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print(f"FAIL {name}\n  want {want!r}\n  got  {got!r}")


def report(byte, value):
    return byte + b" in integer equal to " + str(value).encode() + b".\n\n"


def dialogue(answers):
    """What a pipe shows: each prompt followed at once by its answer, then
    the last prompt, closed by a line feed when input ends."""
    return b"".join(PROMPT + report(b, v) for b, v in answers) + PROMPT + b"\n"


def run(argv, data, **kw):
    return subprocess.run(argv, input=data, capture_output=True, timeout=TIMEOUT, **kw)


def skip(why):
    print("skipped: " + why)
    sys.exit(1 if os.environ.get("CI") else 77)


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip("missing " + " ".join(missing))


def pipe_cases(argv, windows=False, env=None):
    for name, data, answers in CASES:
        want = dialogue(answers)
        if windows:
            # Ctrl-Z ends text-mode input there; line ends are CR LF both ways.
            if b"\x1a" in data:
                continue
            data = data.replace(b"\n", b"\r\n")
            want = want.replace(b"\n", b"\r\n")
        r = run(argv, data, env=env)
        check(name, (r.stdout, r.stderr, r.returncode), (want, b"", 0))


def ends(program):
    check("a whole dialogue, spelled out",
          run([program], b"A\n").stdout,
          b"Write your character: A in integer equal to 65.\n\nWrite your character: \n")

    r = run([program, "--help", "-x"], b"dog\n",
            env=dict(os.environ, LC_ALL="en_US.ISO-8859-1", LANG="C.UTF-8"))
    check("arguments and environment change nothing",
          (r.stdout, r.stderr, r.returncode), (dialogue([(b"d", 100)]), b"", 0))

    # A read that fails is not an end of input: the prompt line is closed
    # all the same, and the status says it failed.
    with tempfile.TemporaryDirectory() as d:
        fd = os.open(d, os.O_RDONLY)
        r = subprocess.run([program], stdin=fd, capture_output=True, timeout=TIMEOUT)
        os.close(fd)
    check("directory as standard input",
          (r.stdout, r.stderr, r.returncode), (PROMPT + b"\n", b"", 1))

    r = subprocess.run(f'exec "{program}" <&-', shell=True, capture_output=True, timeout=TIMEOUT)
    check("closed standard input", (r.stdout, r.stderr, r.returncode), (PROMPT + b"\n", b"", 1))

    with open("/dev/full", "wb") as full:
        r = subprocess.run([program], input=b"A\n", stdout=full, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
    check("standard output to /dev/full", (r.stderr, r.returncode), (b"", 1))

    r = subprocess.run(f'exec "{program}" >&-', shell=True, input=b"A\n",
                       stderr=subprocess.PIPE, timeout=TIMEOUT)
    check("closed standard output", (r.stderr, r.returncode), (b"", 1))

    # Endless input, and the reader goes away after the first bytes.
    # Ignoring SIGPIPE, the failed write must stop the program with
    # status 1; with the default disposition, SIGPIPE ends it.
    for name, ignore, status in (("reader gone, SIGPIPE ignored", True, 1),
                                 ("reader gone, SIGPIPE default", False, -signal.SIGPIPE)):
        def disposition(ignore=ignore):
            signal.signal(signal.SIGPIPE, signal.SIG_IGN if ignore else signal.SIG_DFL)

        p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=disposition, bufsize=0)
        p.stdout.read(len(PROMPT))
        p.stdout.close()
        deadline = time.monotonic() + TIMEOUT
        try:
            while p.poll() is None and time.monotonic() < deadline:
                p.stdin.write(b"A\n" * 4096)
        except BrokenPipeError:
            pass
        p.stdin.close()
        try:
            p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
        check(name, (p.stderr.read(), p.returncode), (b"", status))


class Terminal:
    """The program at a fresh pseudo-terminal, as its controlling terminal,
    in the terminal's foreground: what it writes and the terminal echoes is
    what a person would see.  Standard error goes to a pipe of its own."""

    def __init__(self, program):
        self.master, slave = os.openpty()

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        self.proc = subprocess.Popen([program], stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=controlling_terminal)
        os.close(slave)

    def type(self, data):
        os.write(self.master, data)

    def shown(self, wait):
        """What the terminal shows within `wait` seconds: b"" when nothing
        came, None when the program has gone and the terminal with it."""
        if not select.select([self.master], [], [], wait)[0]:
            return b""
        try:
            return os.read(self.master, 4096) or None
        except OSError:
            return None

    def read_until(self, want):
        """Everything shown until `want` has been read, or until it is
        plain that it will not be."""
        got = b""
        deadline = time.monotonic() + TIMEOUT
        while not got.endswith(want) and time.monotonic() < deadline:
            chunk = self.shown(0.1)
            if chunk is None:
                break
            got += chunk
        return got

    def quiet(self):
        """What shows up while nobody types for a while; a program that
        waits for input shows nothing."""
        got = b""
        while chunk := self.shown(0.5):
            got += chunk
        return got

    def close(self):
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        return self.proc.returncode, self.proc.stderr.read()


def answer(byte, value):
    """An answer and the next prompt, as a terminal shows them."""
    return (report(byte, value) + PROMPT).replace(b"\n", b"\r\n")


def terminal(program):
    t = Terminal(program)
    check("terminal: the first prompt waits for typing", t.read_until(PROMPT), PROMPT)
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
    check("terminal: Ctrl-D closes the prompt line", t.read_until(b"\r\n"), b"\r\n")
    check("terminal: Ctrl-D ends it with status 0, stderr empty", t.close(), (0, b""))

    t = Terminal(program)
    t.read_until(PROMPT)
    t.type(b"\x03")
    check("terminal: Ctrl-C stops it", t.close(), (-signal.SIGINT, b""))


def windows(src, build):
    need("x86_64-w64-mingw32-g++", "wine")
    out = os.path.join(build, "windows")
    for step in (["cmake", "-S", src, "-B", out, "-DBUILD_TESTING=OFF",
                  "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", "mingw-w64-x86_64.cmake")],
                 ["cmake", "--build", out]):
        subprocess.run(step, check=True, stdout=subprocess.DEVNULL)
    exe = os.path.join(out, "charcode.exe")
    with tempfile.TemporaryDirectory() as prefix:
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        # The first start of a prefix prints set-up chatter and leaves Wine's
        # own services running: set it up beforehand, away from the cases'
        # pipes, under a server that stays up until the end.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=env, timeout=300)
        subprocess.run(["wineserver", "-p"], **quiet)
        subprocess.run(["wine", "wineboot", "--init"], **quiet)
        try:
            pipe_cases(["wine", exe], windows=True, env=env)
        finally:
            subprocess.run(["wineserver", "-k"], **quiet)


def install(build):
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        page = os.path.join(prefix, "share", "man", "man1", "charcode.1")
        check("installed manual page", os.path.isfile(page), True)
        if shutil.which("man"):
            r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                               env=dict(os.environ, MANWIDTH="80"), timeout=TIMEOUT)
            check("man -l renders it cleanly",
                  (b"EXIT STATUS" in r.stdout, r.stderr, r.returncode), (True, b"", 0))
        r = run([os.path.join(prefix, "bin", "charcode")], b"A\n")
        check("installed program", (r.stdout, r.returncode), (dialogue([(b"A", 65)]), 0))


def manual(page):
    need("groff")
    r = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, timeout=TIMEOUT)
    check("groff -man -ww -z reports nothing", (r.stdout, r.stderr, r.returncode), (b"", b"", 0))


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    {"pipe": lambda p: pipe_cases([p]), "ends": ends, "terminal": terminal,
     "windows": windows, "install": install, "manual": manual, "skip": skip}[mode](*args)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
