"""The program as a second compiler builds it, and the analysers' findings
on its source."""

import os
import subprocess
import sys

from checks import check
from processes import configure_and_build
from tools import need
from waits import SLOW_TOOL

SOURCE = os.path.join("src", "charcode.cpp")


def clang(cmake, src, out):
    """builds charcode with clang++ under -Werror, once, for the tests that
    share it

    The tests that share it: pipe-clang, ends-clang (see on-build) and
    clang-tidy."""
    need("clang++")
    # Its compile commands tell clang-tidy how the program is built.
    configure_and_build(cmake, src, out, "-DCMAKE_CXX_COMPILER=clang++", "-DCHARCODE_WERROR=ON",
                        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")


def findings(name, argv):
    """An analyser's run must end with status 0 and report nothing."""
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=SLOW_TOOL)
    report = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    found = [line for line in report.splitlines() if ": warning: " in line or ": error: " in line]
    if found:
        sys.stdout.write(report)
    check(f"{name}: no findings, status 0", (found, r.returncode), ([], 0))


def clang_tidy(src, clang_dir):
    """clang-tidy's bug-finding checks (.clang-tidy), on the clang build's
    flags

    Static analysis: any finding fails."""
    need("clang-tidy")
    # --quiet drops the count of what it found, and did not show, in the
    # system headers.
    findings("clang-tidy", ["clang-tidy", "--quiet", "-p", clang_dir,
                            "--config-file=" + os.path.join(src, ".clang-tidy"),
                            os.path.join(src, SOURCE)])


def cppcheck(src):
    """cppcheck's warning, performance and portability checks

    Static analysis: any finding fails."""
    need("cppcheck")
    # It knows the standard library from its own description of it, not
    # from the headers, which it reports missing only among the findings
    # of --enable=information.
    findings("cppcheck", ["cppcheck", "--quiet", "--enable=warning,performance,portability",
                          "--inconclusive", "--error-exitcode=1", "--language=c++",
                          "--std=c++20", os.path.join(src, SOURCE)])


MODES = {
    "clang": clang,
    "clang-tidy": clang_tidy,
    "cppcheck": cppcheck,
}
