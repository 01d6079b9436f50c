"""charcode cross-built for other platforms and run there: 64-bit Windows
under Wine."""

import os
import subprocess
import tempfile

from harness import need, step
from native import pipe_cases


def cross_build(cmake, src, out, toolchain):
    step([cmake, "-S", src, "-B", out, "-DCMAKE_BUILD_TYPE=Release",
          "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "cmake", toolchain)])
    step([cmake, "--build", out, "--target", "charcode"])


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


def windows(cmake, src, build):
    need("x86_64-w64-mingw32-g++", "wine", "wineserver")
    out = os.path.join(build, "windows")
    cross_build(cmake, src, out, "mingw-w64-x86_64.cmake")
    with Wine() as wine:
        pipe_cases(["wine", os.path.join(out, "charcode.exe")], windows=True, env=wine.env)
