"""Wine, to run the home platform's program here: its prefix, shared by the
Windows tests or a check's own, and piped runs that allow for Wine's own
hiccups.  The Windows tests' modes that set up and end the shared prefix
call start() and stop()."""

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


def silently(argv, env):
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env, timeout=120)


def boot(prefix, *options):
    """Starts a prefix's server and Wine's services, away from the checks'
    pipes: none of them is then a child of a program that a check runs, to
    hold its pipes open or be traced with it, and the set-up chatter of a
    first start goes nowhere.  The server stays up between runs, and goes a
    minute after its last program has, should nothing end it sooner."""
    env = environment(prefix)
    silently(["wineserver", "-p60"], env)
    silently(["wine", "wineboot", *options], env)


def start(prefix):
    """Sets up a Wine prefix and its server."""
    need(*WINE)
    shutil.rmtree(prefix, ignore_errors=True)
    # The server starts in the prefix's folder.
    os.makedirs(prefix)
    boot(prefix, "--init")
    check("the Wine prefix is set up",
          os.path.isdir(os.path.join(prefix, "drive_c", "windows", "system32")), True)


def copy(shared, prefix):
    """A copy of a set-up prefix, to run under a server of its own: its
    files linked rather than copied, but for the registry, which the
    server rewrites in place."""
    subprocess.run(["cp", "-al", shared, prefix], check=True, timeout=TIMEOUT)
    for name in os.listdir(prefix):
        if name.endswith(".reg"):
            os.unlink(os.path.join(prefix, name))
            shutil.copy2(os.path.join(shared, name), os.path.join(prefix, name))
    boot(prefix)


def hiccup(got, want):
    """Whether a run that did not give what it should looks like Wine's own
    failing: it wrote nothing at all, or hung having written only what was
    due."""
    return not got[0] or (got[2] is None and want[0] is not None and want[0].startswith(got[0]))


def stop(prefix):
    """Ends a Wine prefix's server and every program left under it, and
    removes the prefix."""
    need(*WINE)
    silently(["wineserver", "-k"], environment(prefix))
    shutil.rmtree(prefix, ignore_errors=True)


class Wine:
    """A Wine prefix: the one that CTest set up for the tests to share, or,
    `alone`, one with a server of its own: a copy of the shared one, or
    else one set up now.  A prefix of its own is ended on the way out,
    whatever happens."""

    def __init__(self, alone=False):
        self.alone = alone

    def __enter__(self):
        need(*WINE)
        self.own = None
        prefix = os.environ.get(SHARED)
        if not prefix or self.alone:
            self.own = tempfile.TemporaryDirectory()
            shared, prefix = prefix, os.path.join(self.own.name, "prefix")
            if shared:
                copy(shared, prefix)
            else:
                start(prefix)
        self.prefix = prefix
        self.env = environment(prefix)
        return self

    def __exit__(self, *exc):
        if self.own:
            stop(self.prefix)
            self.own.cleanup()

    def run(self, argv, data, want, **kw):
        """(stdout, stderr, status) of a piped run, by the rule of
        retried()."""
        return retried(argv, data, want, self.env, **kw)


def retried(argv, data, want, env, **kw):
    """(stdout, stderr, status) of a piped run under Wine.  On a loaded
    machine Wine itself now and then fails to start a program, or leaves one
    hanging at its end: such a run is tried once more before it counts, so
    only a fault that repeats fails a check.  A run that wrote what it
    should not have counts at once."""
    got = run(argv, data, wait=WINE_WAIT, env=env, **kw)
    if got != want and hiccup(got, want):
        print(f"note: run again under Wine after {got!r}")
        got = run(argv, data, wait=WINE_WAIT, env=env, **kw)
    return got
