"""The tools that checks run, and skipping where one is missing: the
Debian package of each tool, the modes that cannot run without a tool,
the checks that are left out without one, and CI, where a skip fails."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from checks import passed, skipped
from release import TOOLS
from waits import A_TOOL, SLOW_TOOL

# Every tool a check runs beyond Python and the build's own CMake and
# compiler, and the Debian package that brings it: the release command's
# own (TOOLS, in packaging/release.py), and the checks'.  A skip names the
# package; `python3 tests/run.py packages` lists them all, and `.ci/run` and
# CONTRIBUTING.md's apt line install what it lists.
PACKAGES = {
    **TOOLS,
    "aarch64-linux-gnu-g++": "g++-aarch64-linux-gnu",
    "apt": "apt",
    "clang++": "clang",
    "clang-tidy": "clang-tidy",
    "cppcheck": "cppcheck",
    "dpkg": "dpkg",
    "dpkg-deb": "dpkg",
    "dpkg-shlibdeps": "dpkg-dev",
    "file": "file",
    "git": "git",
    "groff": "groff",
    "gzip": "gzip",
    "i686-linux-gnu-g++": "g++-i686-linux-gnu",
    "lintian": "lintian",
    "man": "man-db",
    "mount": "mount",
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
    "setpriv": "util-linux",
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
# The tools that a test may run and PACKAGES leaves out: the tests' base
# (Python, and CMake's ctest and cpack beside cmake), and coreutils', the
# shells' and libc-bin's commands, which every Debian machine has.
BASICS = ("python3", "cmake", "ctest", "cpack", "g++", "cat", "sha256sum", "sh", "bash", "ldd")

def under_ci():
    """Whether this is CI, where every tool has been installed: CI set, and
    not to a word that means no."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no", "off")


# Why the mode was skipped, when it was: under CI, where a skip fails, its
# test is still counted among the skipped at the end of the run.
skipped_for = []


def skip(why):
    """reports the test skipped, for the reason WHY"""
    print("skipped: " + why + made_before())
    skipped_for.append(why)
    # The tests that depend on this one's set-up are skipped with it.
    mark = os.environ.get(SKIP_MARK)
    if mark:
        with open(mark, "w", encoding="utf-8") as f:
            f.write(why)
    sys.exit(1 if under_ci() else 77)


def made_before():
    """What a skip adds about the checks made before it, which passed."""
    return f" (after {len(passed)} checks passed)" if passed else ""


# How the end of a run finds, in a skip's line, the checks passed before
# it (made_before()) and a want of root (as_root()).
AFTER = re.compile(r" \(after (\d+) checks passed\)$")
FOR_ROOT = "it needs root; "


# TMPDIR as the driver's caller set it (the driver gives the mode one of
# its own, in it).
caller_tmpdir = None


# The test that this run of the driver is, as CTest names it (the driver
# sets it), for the line that runs it as root.
test_name = None


def root_line():
    """The line that runs this test as root, in the README's build folder."""
    return f"sudo ctest --test-dir build -R '^{test_name}$'"


def as_root():
    """None as root; else why checks that need root cannot be made, naming
    the line that runs the test as root."""
    if os.geteuid() == 0:
        return None
    return f"{FOR_ROOT}{root_line()} runs it as root"


def need_root(what):
    """The mode cannot run at all but as root, for `what`: as anyone else it
    is skipped, before it has made or changed anything, naming the line
    that runs it as root."""
    why = as_root()
    if why:
        skip(f"{what}: {why}")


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


def lacking():
    """The tools of PACKAGES that are not on PATH, sorted."""
    return [tool for tool in sorted(PACKAGES) if shutil.which(tool) is None]


def packages():
    """The Debian packages of every tool in PACKAGES, sorted."""
    return sorted(set(PACKAGES.values()))


# How the configure's summary and the end of a run with tests skipped give
# the line that installs the tools missing here.
INSTALL_THEM = "Install them all: sudo apt-get install "


def install_line(tools):
    """The one line that installs the packages of `tools`."""
    return INSTALL_THEM + " ".join(sorted({PACKAGES[tool] for tool in tools}))


def ctest_listing(ctest, binary_dir, config=None):
    """CTest's listing of the tests that `binary_dir` holds, in JSON, as
    subprocess.run gives it.  It is made from a copy of the build folder's
    top CTestTestfile.cmake, its subfolders named by their full paths:
    ctest run in the build folder itself, even to list, rewrites the log of
    the last run there, Testing/Temporary/LastTest.log."""
    top = os.path.join(os.path.abspath(binary_dir), "CTestTestfile.cmake")
    with tempfile.TemporaryDirectory(prefix="charcode-listing-") as copy:
        if os.path.exists(top):
            with open(top, encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r'^subdirs\("([^"]+)"\)', lambda m: 'subdirs("{}")'.format(
                os.path.join(os.path.dirname(top), m[1])), text, flags=re.M)
            with open(os.path.join(copy, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([ctest, "--show-only=json-v1", "--test-dir", copy,
                               *(["-C", config] if config else [])],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=A_TOOL)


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



def lintian(*args):
    """lintian's run on ARGS, its output captured: it leaves files of its
    cache (mldbm-*) in TMPDIR, which is one of its own here, removed
    after."""
    with tempfile.TemporaryDirectory() as own:
        return subprocess.run(["lintian", *args], capture_output=True, timeout=SLOW_TOOL,
                              env=dict(os.environ, TMPDIR=own))
