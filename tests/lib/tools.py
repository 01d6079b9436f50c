"""The tools that checks run, and skipping where one is missing: the
Debian package of each tool, the modes that cannot run without a tool,
the checks that are left out without one, and CI, where a skip fails."""

import os
import shutil
import sys

from checks import skipped
from release import TOOLS

# Every tool a check runs beyond Python and the build's own CMake and
# compiler, and the Debian package that brings it: the release command's
# own (TOOLS, in packaging/release.py), and the checks'.  A skip names the
# package, and `.ci/run` must install every one of them.
PACKAGES = {
    **TOOLS,
    "aarch64-linux-gnu-g++": "g++-aarch64-linux-gnu",
    "apt": "apt",
    "clang++": "clang",
    "clang-tidy": "clang-tidy",
    "cppcheck": "cppcheck",
    "dpkg-deb": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "file": "file",
    "git": "git",
    "groff": "groff",
    "i686-linux-gnu-g++": "g++-i686-linux-gnu",
    "lintian": "lintian",
    "man": "man-db",
    "nsenter": "util-linux",
    "ninja": "ninja-build",
    "objdump": "binutils",
    "prlimit": "util-linux",
    "qemu-aarch64": "qemu-user",
    "qemu-i386": "qemu-user",
    "qemu-s390x": "qemu-user",
    "readelf": "binutils",
    "rpm": "rpm",
    "rpmlint": "rpmlint",
    "s390x-linux-gnu-g++": "g++-s390x-linux-gnu",
    "strace": "strace",
    "tmux": "tmux",
    "unshare": "util-linux",
    "wine": "wine",
    "wineserver": "wine",
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64",
    "x86_64-w64-mingw32-objdump": "g++-mingw-w64-x86-64",
}
# What a test configure needs beyond a Debian machine's own tools, and so
# the README's set-up line for the tests: every other tool that the tests
# run is in PACKAGES.
TEST_BASE = ("cmake", "g++", "python3")

def under_ci():
    """Whether this is CI, where every tool has been installed: CI set, and
    not to a word that means no."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no", "off")


# Why the mode was skipped, when it was: under CI, where a skip fails, its
# test is still counted among the skipped at the end of the run.
skipped_for = []


def skip(why):
    """reports the test skipped, for the reason WHY"""
    print("skipped: " + why)
    skipped_for.append(why)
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


# A test that is skipped leaves a record that says why, named as this
# variable says and for the CTest run that started it; the end of that run
# counts them (build_system.skips).
RUN_RECORD = "CHARCODE_RUN_RECORD"


def ctest_run(pid):
    """The key of the run of process `pid`, a CTest: its process ID and its
    start time, which no later process with that ID shares; None when it is
    not running."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            # The fields after the program's name, which may hold blanks;
            # the start time is the 22nd field.
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    return f"{pid}-{fields[19]}"


def lacking():
    """The tools of PACKAGES that are not on PATH, sorted."""
    return [tool for tool in sorted(PACKAGES) if shutil.which(tool) is None]


def install_line(tools):
    """The one line that installs the packages of `tools`."""
    return "Install them all: sudo apt-get install " + \
        " ".join(sorted({PACKAGES[tool] for tool in tools}))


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

