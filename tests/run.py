#!/usr/bin/env python3
"""Runs charcode, the real program, and checks what it writes byte for byte.

  run.py SECONDS MODE ARGS...
  run.py SECONDS case NAME PROGRAM...
  run.py list
  run.py packages
  run.py test-line
  run.py tests BINARY_DIR [CONFIG]

runs one mode's checks within SECONDS, times CHARCODE_TIME_SCALE; `run.py
list` lists the modes and their arguments, `run.py packages` the Debian
packages of every tool that the tests run (PACKAGES in tests/lib/tools.py), on
one line, for apt to install, `run.py test-line` the commands of the
README's test line, one a line, as the tests' reader of the documents
finds them, `run.py tests` the tests that
CTest holds in the build folder BINARY_DIR (of the configuration CONFIG, in
a multi-config build), each with what it checks: its mode's description,
and the `case` mode runs the row of the case table (tests/rule/cases.py) called
NAME alone.  PROGRAM... in them is
the command that starts charcode: the program, or an emulator and the
program.  Each check prints `ok NAME` or `FAIL NAME`.

Every mode runs in the same environment, whoever calls it: the locale
C.UTF-8, the time zone UTC, a home folder of its own (empty, and removed
when the mode ends unless CHARCODE_KEEP keeps it), none of the caller's
build variables (CALLER_BUILD_VARIABLES in packaging/release.py), and none
of the variables that change how a tool behaves: every GIT_*,
SOURCE_DATE_EPOCH, TERM, PAGER, LANGUAGE, the XDG_* folders, LD_PRELOAD,
and the others of CALLER_TOOL_PREFIXES and CALLER_TOOL_VARIABLES here.
PATH, LD_LIBRARY_PATH and TMPDIR pass, and so do CI and the CHARCODE_*
settings; in the caller's TMPDIR the mode gets one of its own, and fails
if it leaves a file there.  A check that wants a caller's settings gives
them itself.

For a look at a failure:
  CHARCODE_KEEP=1   keeps the temporary folders of a mode that fails, in one
                    folder that the last line names (they go when it passes)
  CHARCODE_DEBUG=1  writes each command that a check starts on standard
                    error, as `+ COMMAND`

Exit status: 0 when every check passes; 1 when one fails or the time is up;
2 on a wrong call, found by the driver or by the mode (an unknown mode,
wrong arguments, a value that the mode cannot take, such as a case name
that the table does not have); 77 (skipped) when a tool the checks need is
missing, except under CI (CI set, and not empty, 0, false, no or off, in
any case, blanks aside), where that is a failure.
"""

import argparse
import contextlib
import inspect
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

# The suite's modules stand in folders by role (tests/lib/layout.py), and
# the release command beside them: its list of the caller's build
# variables, which every mode runs without, as a release build does.
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")]
from layout import ROOT, search_path  # noqa: E402  pylint: disable=wrong-import-position
sys.path[:0] = search_path()
from release import CALLER_BUILD_VARIABLES  # noqa: E402  pylint: disable=wrong-import-position

import analysis
import bench_quick
import build_promises
import checks
import cross
import doc_commands
import doc_promises
import doc_reader
import harness
import installers
import manifests
import native
import processes
import random_inputs
import release_command
import rpm_package
import tool_limits
import tools
import waits
import windows
from cases import CASES

MODULES = (native, windows, cross, analysis, build_promises, release_command, rpm_package,
           manifests, doc_promises, doc_commands, bench_quick, random_inputs, harness, installers,
           tool_limits)
MODES = {name: mode for module in MODULES for name, mode in module.MODES.items()}
MODES["skip"] = tools.skip


README = os.path.join(ROOT, "README.md")


class OutOfTime(Exception):
    pass


def out_of_time(*_):
    raise OutOfTime()


def arguments(mode):
    """A mode's arguments, as its parameters name them: PROGRAM... for the
    command that starts charcode."""
    words = []
    for p in inspect.signature(mode).parameters.values():
        if p.kind is p.VAR_POSITIONAL:
            words.append("PROGRAM..." if p.name == "argv" else p.name.upper() + "...")
        else:
            words.append(p.name.upper())
    return " ".join(words)


def about(mode):
    """The first paragraph of a mode's description."""
    return " ".join((inspect.getdoc(mode) or "").split("\n\n")[0].split())


def described(mode):
    """A mode's whole description, each paragraph wrapped and indented."""
    return "\n\n".join(textwrap.fill(" ".join(paragraph.split()), 76, initial_indent="    ",
                                     subsequent_indent="    ", break_on_hyphens=False)
                       for paragraph in (inspect.getdoc(mode) or "").split("\n\n"))


def list_tests(binary_dir, config=None):
    """Each test that CTest holds in `binary_dir`, by its name, the mode it
    runs, and what that mode checks; a test of a named build is described
    by on-build and the mode it runs there, a skipped one by its reason."""
    ctest = shutil.which("ctest")
    if not ctest:
        raise SystemExit("run.py tests: no ctest on PATH")
    r = tools.ctest_listing(ctest, binary_dir, config)
    if r.returncode != 0:
        said = (r.stdout + r.stderr).decode(errors="replace").strip()
        raise SystemExit(f"run.py tests: ctest cannot list the tests in {binary_dir}"
                         + (f":\n{said}" if said else ""))
    tests = json.loads(r.stdout)["tests"]
    if not tests:
        raise SystemExit(f"run.py tests: CTest holds no tests in {binary_dir}"
                         + ("" if config else ", for no configuration (a multi-config build"
                            " lists those of the CONFIG given)")
                         + "; a build has them when configured with -DBUILD_TESTING=ON")
    for test in tests:
        # The command is python3, run.py, SECONDS, MODE, ARGS...
        command = test.get("command", [])[2:]
        if len(command) < 2 or command[1] not in MODES:
            print(f"{test['name']}: no mode of the driver")
            continue
        name, args = command[1], command[2:]
        if name == "skip":
            print(f"{test['name']}: skipped here\n    {' '.join(args)}\n")
            continue
        modes = [name]
        given = inspect.signature(MODES[name]).bind_partial(*args).arguments
        if given.get("mode") in MODES:
            modes.append(given["mode"])
        print(test["name"] if modes == [test["name"]]
              else f"{test['name']}: the mode {', then '.join(modes)}")
        print("\n\n".join(described(MODES[m]) for m in modes) + "\n")


def parser():
    ap = argparse.ArgumentParser(
        prog="run.py",
        usage="run.py SECONDS MODE ARGS...\n       run.py SECONDS case NAME PROGRAM..."
              "\n       run.py list\n       run.py packages\n       run.py test-line"
              "\n       run.py tests BINARY_DIR [CONFIG]",
        description=__doc__.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("seconds", type=int, metavar="SECONDS", help="the mode's time limit")
    ap.add_argument("mode", choices=sorted(MODES), metavar="MODE", help="see `run.py list`")
    ap.add_argument("args", nargs=argparse.REMAINDER, metavar="ARGS",
                    help="the mode's arguments")
    return ap


# What else of a caller's environment would change what the tools that the
# checks run do, or what they find: by the start of a variable's name, and
# whole names.  git's, CMake's and CTest's, the XDG folders (a user's
# settings), the dynamic loader's and the sanitizers', the locale's others,
# which LC_ALL overrules but for LANGUAGE, Python's and Perl's (the release
# command, rpmlint, lintian), Wine's, QEMU's, tmux's, the packagers', the
# manual pages' and groff's, the compressors', make's and Ninja's, the
# shells' start-up files and options, the terminal and its size, the
# pagers and editors, a display.  PATH, LD_LIBRARY_PATH and TMPDIR pass:
# they say where this machine keeps its tools and scratch space, not how a
# tool behaves; so do CI and the harness's own CHARCODE_* settings.
CALLER_TOOL_PREFIXES = (
    "GIT_", "CMAKE_", "CTEST_", "XDG_", "LD_", "ASAN_", "UBSAN_", "LSAN_", "MSAN_", "TSAN_",
    "MALLOC_", "GLIBC_TUNABLES", "LC_", "PYTHON", "PERL", "WINE", "QEMU_", "TMUX", "DEB_",
    "DPKG_", "RPM_", "LINTIAN_", "FAKETIME", "CCACHE_", "MAN", "GROFF_", "GZIP", "BZIP",
    "XZ_", "ZSTD_")
CALLER_TOOL_VARIABLES = (
    "SOURCE_DATE_EPOCH", "EMAIL", "LANG", "LANGUAGE", "TZDIR", "TERM", "TERMINFO", "COLUMNS",
    "LINES", "PAGER", "LESS", "EDITOR", "VISUAL", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
    "TAR_OPTIONS", "ZIPOPT", "UNZIP", "ZIP", "POSIXLY_CORRECT", "CDPATH", "ENV", "BASH_ENV",
    "SHELLOPTS", "BASHOPTS", "GLOBIGNORE", "PS4", "MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS",
    "MAKELEVEL", "MAKEFILES", "NINJA_STATUS", "VERBOSE", "GCC_COLORS", "DEPENDENCIES_OUTPUT",
    "SUNPRO_DEPENDENCIES", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "FORCE_COLOR")
PASSED = ("LD_LIBRARY_PATH",)


def reset_environment():
    """The one environment that every mode runs in, as Git's test library
    makes its own: one locale (C's rules, and UTF-8 for the characters
    that tmux and Wine's console show), one time zone, none of the
    caller's build variables, which would choose a compiler, flags, a build
    type, a generator or an install's folder for the checks' configures and
    builds, and none of the variables that change how a tool behaves
    (CALLER_TOOL_PREFIXES, CALLER_TOOL_VARIABLES).  HOME is set apart, by
    home()."""
    for name in list(os.environ):
        if name in CALLER_BUILD_VARIABLES or name in CALLER_TOOL_VARIABLES or (
                name.startswith(CALLER_TOOL_PREFIXES) and name not in PASSED):
            del os.environ[name]
    os.environ.update(LC_ALL="C.UTF-8", TZ="UTC0")
    # Root runs a test that needs it in a clone that a user owns (the line
    # that a skip for want of root gives), where git would refuse the clone
    # as another's: git is told that this one is safe.
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if os.geteuid() == 0 and os.stat(src).st_uid != 0:
        os.environ.update(GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="safe.directory",
                          GIT_CONFIG_VALUE_0=src)


def home():
    """A home folder of the mode's own, empty, in place of the caller's,
    whose settings (git's ~/.gitconfig, rpm's ~/.rpmmacros, tmux's) would
    reach the tools: its path, to be removed when the mode ends."""
    # The folder made here is the one removed, whatever HOME then says: never
    # the caller's own home.
    folder = tempfile.mkdtemp(prefix="charcode-home-")
    os.environ["HOME"] = folder
    return folder


def main():
    # `list` needs no time limit; `run.py SECONDS list` is taken too.
    if sys.argv[1:] == ["list"] or (len(sys.argv) == 3 and sys.argv[2] == "list"):
        # As any lister, it stops quietly when its reader goes.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        for name, mode in sorted(MODES.items()):
            print(f"{name} {arguments(mode)}\n    {about(mode)}")
        return 0
    if sys.argv[1:] == ["packages"]:
        print(" ".join(tools.packages()))
        return 0
    if sys.argv[1:] == ["test-line"]:
        # The reader's checks speak on standard error: the commands alone
        # go to standard output.
        try:
            with contextlib.redirect_stdout(sys.stderr):
                line = doc_reader.test_line_text(README)
        except checks.Abandoned:
            return 1
        print("\n".join(doc_reader.and_list(line)))
        return 0
    if sys.argv[1:2] == ["tests"]:
        if len(sys.argv) not in (3, 4):
            parser().error("tests takes BINARY_DIR [CONFIG]")
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        list_tests(*sys.argv[2:])
        return 0
    ap = parser()
    given = ap.parse_args()
    seconds, mode, args = given.seconds, MODES[given.mode], given.args
    try:
        bound = inspect.signature(mode).bind(*args)
        # The command that starts charcode is never empty.
        if "argv" in inspect.signature(mode).parameters and not bound.arguments.get("argv"):
            raise TypeError
    except TypeError:
        ap.error(f"{given.mode} takes {arguments(mode) or 'no arguments'}")
    names = [row[0] for row in CASES]
    if given.mode == "case" and args[0] not in names:
        ap.error(f"the case table has no row called {args[0]!r}; its rows: "
                 + ", ".join(map(repr, names)))
    reset_environment()
    tools.test_name = given.mode
    if os.environ.get(processes.DEBUG):
        processes.echo_commands()
    kept = os.environ.get(processes.KEEP) and processes.keep_temporary_folders()
    # A TMPDIR of the mode's own, in the caller's, so that what the mode and
    # its tools leave in TMPDIR is found (and goes), at the test that
    # leaves it.
    tools.caller_tmpdir = tempfile.gettempdir()
    own_tmp = None if kept else tempfile.mkdtemp(prefix="charcode-tmp-")
    if own_tmp:
        os.environ["TMPDIR"] = tempfile.tempdir = own_tmp
    # Made after the folder that keeps the temporary folders, it is kept
    # along with them.
    own_home = home()
    status = 1
    try:
        status = checked(mode, args, seconds)
    except checks.WrongCall as e:
        status = 2
        ap.error(f"{given.mode}: {e}")
    except SystemExit as e:
        # A build step that failed, or a skip: the driver ends as it says,
        # and, when told, names the folder it kept on its last line.
        if isinstance(e.code, str):
            sys.stdout.flush()
            sys.stderr.write(e.code + "\n")
            sys.stderr.flush()
        status = 1 if isinstance(e.code, str) else e.code
    finally:
        if kept and status in (0, 2, 77):
            shutil.rmtree(kept, ignore_errors=True)
        elif kept:
            print(f"kept the temporary folders in {kept}")
        else:
            shutil.rmtree(own_home, ignore_errors=True)
        if own_tmp:
            left = sorted(os.listdir(own_tmp))
            shutil.rmtree(own_tmp, ignore_errors=True)
            if left and status in (0, 77):
                print("FAIL the mode left files in its TMPDIR: " + ", ".join(left))
                status = 1
    return status


def checked(mode, args, seconds):
    """The mode's run, within its limit: its exit status."""
    # The mode's own limit comes before CTest's, so that what it started
    # (a Wine server, a tmux server) is cleaned up on the way out.
    seconds = waits.scaled(seconds)
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(seconds)
    try:
        tools.set_ups_made()
        mode(*args)
    except SystemExit as e:
        # A skip, or a build step that failed, after a check had failed: the
        # failure is the verdict, whatever came after it.
        if not checks.failures:
            raise
        if isinstance(e.code, str):
            print(e.code)
    except checks.Abandoned as e:
        print(f"stopped after '{e}': the checks after it depend on it")
    except OutOfTime:
        checks.failures.append("time")
        print(f"FAIL the mode's {seconds} s were up")
    except subprocess.TimeoutExpired as e:
        # A tool that overran the limit it was given, wherever it was run.
        checks.failures.append("tool's time")
        command = e.cmd if isinstance(e.cmd, str) else " ".join(map(str, e.cmd))
        print(f"FAIL {command}: did not finish within its {e.timeout:g} s")
    if checks.failures:
        print(f"{len(checks.failures)} check(s) failed")
        return 1
    if checks.skipped:
        print("skipped: " + "; ".join(checks.skipped) + tools.made_before())
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
