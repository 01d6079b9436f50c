"""Wine, to run the home platform's program here: a prefix of its own for
each check, and piped runs that allow for Wine's own hiccups."""

import os
import subprocess
import tempfile

from harness import need, run

# What a Windows build and its runs need.
MINGW = "x86_64-w64-mingw32-g++"
WINE = ("wine", "wineserver")
# Wine takes a moment to start a program: a piped run that has not ended
# within this many seconds has hung.
WINE_WAIT = 6


class Wine:
    """A fresh Wine prefix, set up beforehand and away from the checks'
    pipes (its first start prints set-up chatter), under a server that
    stays up between runs and is ended on the way out, whatever happens."""

    def __enter__(self):
        need(*WINE)
        self.prefix = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, WINEPREFIX=self.prefix.name, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Should the driver itself be killed, the server still goes a
        # little after its last program has.
        self.quiet(["wineserver", "-p30"])
        self.quiet(["wine", "wineboot", "--init"])
        return self

    def quiet(self, argv):
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=self.env, timeout=120)

    def __exit__(self, *exc):
        self.quiet(["wineserver", "-k"])
        self.prefix.cleanup()

    def run(self, argv, data, want, **kw):
        """(stdout, stderr, status) of a piped run.  On a loaded machine
        Wine itself now and then fails to start a program, or leaves one
        hanging at its end; a run that does not give `want` is tried once
        more before it counts, so only a fault that repeats fails a check."""
        for attempt in (1, 2):
            got = run(argv, data, wait=WINE_WAIT, env=self.env, **kw)
            if got == want or attempt == 2:
                return got
            print(f"note: run again under Wine after {got!r}")
