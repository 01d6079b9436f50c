"""Wine, to run the home platform's program here: its prefix, shared by the
Windows tests or a check's own, and piped runs that allow for Wine's own
hiccups."""

import os
import shutil
import subprocess
import tempfile

from harness import TIMEOUT, check, need, run

# What a Windows build and its runs need.
MINGW = "x86_64-w64-mingw32-g++"
WINE = ("wine", "wineserver")
# Wine takes a moment to start a program: a piped run that has not ended
# within this many seconds has hung.
WINE_WAIT = 5


# The prefix that the Windows tests share, set up once by CTest's `wine`
# fixture, names here; without it, each check makes a prefix of its own.
SHARED = "CHARCODE_WINEPREFIX"


def environment(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")


def quiet(argv, env):
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env, timeout=120)


def start(prefix):
    """sets up the Wine prefix that the Windows tests share, and its server"""
    need(*WINE)
    shutil.rmtree(prefix, ignore_errors=True)
    # The server starts in the prefix's folder.
    os.makedirs(prefix)
    env = environment(prefix)
    # The server stays up between the tests, and goes a minute after its
    # last program has, should the `wine-stop` cleanup not run.
    quiet(["wineserver", "-p60"], env)
    # Its first start prints set-up chatter: away from the checks' pipes.
    quiet(["wine", "wineboot", "--init"], env)
    check("the Wine prefix is set up", os.path.isdir(os.path.join(prefix, "drive_c", "windows", "system32")), True)


def stop(prefix):
    """ends the shared Wine prefix's server and every program left under it"""
    need(*WINE)
    quiet(["wineserver", "-k"], environment(prefix))
    shutil.rmtree(prefix, ignore_errors=True)


class Wine:
    """A Wine prefix: the one that CTest set up for the tests to share, or,
    `alone`, one with a server of its own: a copy of the shared one, most
    of its files linked rather than copied, or else one set up now.  A prefix of
    its own is ended on the way out, whatever happens."""

    def __init__(self, alone=False):
        self.alone = alone

    def __enter__(self):
        need(*WINE)
        self.own = None
        prefix = os.environ.get(SHARED)
        if not prefix or self.alone:
            self.own = tempfile.TemporaryDirectory()
            if prefix:
                shared, prefix = prefix, os.path.join(self.own.name, "prefix")
                subprocess.run(["cp", "-al", shared, prefix], check=True, timeout=TIMEOUT)
                # The server rewrites the registry in place: its files are
                # copied.
                for name in os.listdir(prefix):
                    if name.endswith(".reg"):
                        os.unlink(os.path.join(prefix, name))
                        shutil.copy2(os.path.join(shared, name), os.path.join(prefix, name))
                # Started here, the server and Wine's services are no
                # children of the first program run: none of them holds its
                # pipes open or is traced with it.
                quiet(["wineserver", "-p60"], environment(prefix))
                quiet(["wine", "wineboot"], environment(prefix))
            else:
                prefix = os.path.join(self.own.name, "prefix")
                start(prefix)
        self.prefix = prefix
        self.env = environment(prefix)
        return self

    def __exit__(self, *exc):
        if self.own:
            stop(self.prefix)
            self.own.cleanup()

    def run(self, argv, data, want, **kw):
        """(stdout, stderr, status) of a piped run.  On a loaded machine
        Wine itself now and then fails to start a program, or leaves one
        hanging at its end: such a run is tried once more before it counts,
        so only a fault that repeats fails a check.  A run that wrote what
        it should not have counts at once."""
        got = run(argv, data, wait=WINE_WAIT, env=self.env, **kw)
        if got != want and (got[2] is None or not got[0]):
            print(f"note: run again under Wine after {got!r}")
            got = run(argv, data, wait=WINE_WAIT, env=self.env, **kw)
        return got


MODES = {
    "wine-start": start,
    "wine-stop": stop,
}
