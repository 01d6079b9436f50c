"""The harness's own machinery, run as it runs the program, on programs and
inputs that are wrong on purpose: a wrong byte fails and its line is shown,
a skip skips (and fails under CI), a skipped set-up skips what needs it, a
wrong call exits 2, a limit acts, the time scale stretches every wait and limit, a wrong answer
found at random is shrunk to a row for the table, Wine's prefixes stay
apart, on any file system, the README's lines for root stay in a chroot,
the tools that the checks run leave nothing outside the checks' folders,
CTest holds every test with its skip status, its scaled limit and its
set-ups, and no check reads the machine's package records."""

import ast
import concurrent.futures
import contextlib
import io
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

import binaries
import checks
import model
import processes
import render
import tools
import wine
from checks import difference
from processes import DRIVER, driver_command, run
from scratch_namespace import Scratch, unmade
from terminal import could_become
from tools import PACKAGES, ctest_listing, optional
from waits import A_TOOL, CONFIGURED_SCALE, PROMPTLY, SCALE, TIME_SCALE, scaled, time_scale

from layout import TESTS, suite_files


def check(name, got, want):
    """checks.check(), made sure of: it is among what is checked here, so a
    failure that it lets through is reported all the same."""
    passed = checks.check(name, got, want)
    if passed != (got == want) or (not passed and name not in checks.failures):
        checks.failures.append(name)
        print(f"FAIL {name}: check() took {got!r} for {want!r}")
    return got == want


def driver(*args, env=None):
    """(status, output) of a run of the driver."""
    r = subprocess.run(driver_command(*args), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=A_TOOL,
                       env=env)
    return r.returncode, r.stdout.decode(errors="replace")


def without_ci(**more):
    return dict({k: v for k, v in os.environ.items() if k != "CI"}, **more)


def at_scale(exported=None, configured=None):
    """The environment with the time scale exported and configured as given
    (None: not at all)."""
    env = {k: v for k, v in without_ci().items() if k not in (TIME_SCALE, CONFIGURED_SCALE)}
    for name, value in ((TIME_SCALE, exported), (CONFIGURED_SCALE, configured)):
        if value is not None:
            env[name] = str(value)
    return env


def timed(*args, env=None):
    """(status, output, seconds taken) of a run of the driver."""
    start = time.monotonic()
    status, said = driver(*args, env=env)
    return status, said, time.monotonic() - start


def harness(program, ctest, cmake, binary_dir, config=""):
    """the harness fails a wrong program, shows its diff, skips and limits
    as it says, refuses a wrong call, resets the environment, keeps a
    failure's folders and echoes its commands when told, scales its waits,
    shrinks a random failure, keeps Wine's prefixes apart and the lines for
    root in a chroot, and CTest holds what it is told

    The harness on what is wrong on purpose: a stand-in that writes one
    wrong byte fails with a FAIL line and a diff of the wanted line and the
    one that came; a value of more than one line, short or long, fails with
    a line diff around the letter that differs; a skip exits 77, but 1 under
    CI (`CI` set, and not empty, `0`, `false`, `no` or `off`, in any case,
    blanks aside: each word is tried so, and `true`, `1`, `yes` and another
    word as CI), and so does a mode whose tool (`need`) or one of whose
    tools (`optional`) is missing, naming its package; a test whose set-up
    was skipped is skipped too; a mode whose tool leaves a file in its
    TMPDIR (one of its own, which the driver makes) fails, naming it, and
    the driver removes it; a mode that needs root (`need_root`) runs
    as root, and as anyone else skips, giving the `sudo ctest` line that
    runs its test; a limit of 1 s stops a mode; from a hostile
    caller (a locale, a time zone, build variables, a home and an XDG folder
    whose git settings stop git, `GIT_DIR` and `GIT_WORK_TREE` at a wrong
    repository, `SOURCE_DATE_EPOCH`, `TERM=dumb`, `LD_PRELOAD` of a missing
    library, a shell start-up file that ends the shell, and more), a mode
    sees the driver's locale and time zone, an empty home of its own in
    `TMPDIR`, and none of the rest, git there finds the mode's own
    repository, and the verdicts are the same, a row of the case table
    passing; with `CHARCODE_KEEP=1` a failing mode keeps its temporary
    folders, its home among them, where its last line says, and a passing
    one keeps none; with `CHARCODE_DEBUG=1` each command a check starts is
    echoed, and untold neither is done, and no folder is left; a wrong call
    of the driver exits 2 with its usage and what is wrong, having run
    nothing, whether the driver finds it (an unknown mode, missing
    arguments, a limit that is not a number) or the mode does (`on-build`'s
    kind or mode, `windows-build`'s runtime, `random`'s count, `tool`'s
    limit), and a case name that the table does not have lists the rows; the
    time scale, exported or configured, stretches a mode's limit and its
    waits, and a wrong one, or one exported apart from the configured one,
    is refused; the random check on a stand-in that reads eight z's as y
    prints a row of at most 10 bytes, its run of z's multiplied, that fails
    it; with stand-ins for Wine's tools, a check's own copy of the shared
    prefix is a folder of its own, with its files and links, whose registry
    writes stay out of the shared one, under a server of its own, its files
    linked to the shared one's but for the registry, also with the shared
    prefix on another file system than TMPDIR's, and copied where the shared
    prefix is a file system of its own; a copy that cannot be made is a FAIL
    line; the shared one's server is left alone, and only a run that wrote
    nothing, or hung, or ended with Wine's own crash told on standard
    error, having written only what was due, is tried again, and
    only a console session that Wine ended before its first prompt, or whose
    screen shows only part of what was due (the prefix test that also ends a
    screen's wait once it cannot become the rows wanted); from CTest's own
    list, every test runs the driver, is skipped at 77, and has a limit of
    its seconds times the scale and `CHARCODE_CLEAN_UP`'s seconds, read from
    `charcode_test.cmake`, in this build, and in a small project whose four
    tests are registered the same way, configured with
    `CHARCODE_TIME_SCALE=3` exported (with `abc`, `0` or `1.5`, its configure stops),
    where charcode_test() sets no COST, and where ctest on a test that fails
    exits non-zero, CI set or unset, and on one that passes exits 0; in
    this build every test has its COST from the table of the test line's
    order (package-build 200 and two processors, the other tests 100 or
    fewer seconds), and wine-stop comes after every other test; a mode that
    fails a check and skips another, before or after, exits 1; every wait
    but POLL is stretched by the time scale, and until() is False once its
    wait is out; and every set-up a test needs, the shared Wine
    prefix's start and end among them, is there; in a chroot, a line that
    `readme-commands` runs for root writes inside the chroot, and a marker
    outside it is left as it was, also with TMPDIR under `/var/tmp`, which
    the namespace's `/var` overlay would hide but for the folders it keeps,
    and in a chroot whose `/` is not a mount point that line's mode skips,
    saying so; a small Wine run, a lintian run and a scratch namespace, as
    the checks make them, make or change no file and make no folder in
    `/tmp`, `/var/tmp`, `/dev/shm`, `/run` or the home (each an overlay that
    notes what is made; these and the other file systems need a private
    mount namespace: root, and skipped without it);
    no check reads the machine's package records (dpkg's, apt's or rpm's) or
    asks its package sources, which differ between two sound machines; every
    tool that the tests' code runs or looks for, by name, is in `PACKAGES`,
    but for the basics of `BASICS`; each
    mode is the function of its name, has a docstring, and each cross
    target's mode builds for that target; no mode module imports another;
    `run.py tests` names every test of this build, in CTest's order, each
    with its mode's description, and neither it nor the harness's own
    listing rewrites CTest's log of the build's last run; the suite's map,
    `tests/README.md`, names every module in its folder's row, and only
    files that are there in its table of what to change to add a thing."""
    cat = shutil.which("cat")
    # A limit of SECONDS, scaled by N, outlasts the wait for a first prompt
    # at scale 1 and is outlasted by it at scale N: only a mode whose waits
    # and limit are both stretched says that its time was up.
    stretch = 4
    last_run = ctest_log(binary_dir)
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        skips = {ci: pool.submit(driver, "5", "skip", "no such tool",
                                 env=without_ci() if ci is None else without_ci(CI=ci))
                 for ci in CI_VALUES}
        # Without strace, `writes` makes none of its checks (optional), and
        # is skipped, or fails under CI; without mingw-w64, `windows-build`
        # cannot run at all (need).
        tools_gone = {(mode, tool, ci): pool.submit(
            driver, "10", mode, *args, env=without_ci(PATH="", **({"CI": ci} if ci else {})))
                      for mode, tool, args, ci in (
                          ("writes", "strace", [program], None),
                          ("writes", "strace", [program], "true"),
                          ("windows-build", binaries.MINGW,
                           [cmake, os.devnull, os.devnull, os.devnull, "msvcrt"], None))}
        wrong_calls = {what: pool.submit(driver, *args, env=without_ci())
                       for what, args, _ in wrong_call_table(program, cmake)}
        wrong = pool.submit(driver, "10", "case", "letter", "sh", "-c", 'exec "$0" | tr 6 7',
                            program, env=without_ci())
        # Eight z's read as y: an input that fails has a run of z's, which
        # the row for the table multiplies.
        shrunk = pool.submit(driver, "20", "random", "300", *Z_RUN, program, env=without_ci())
        limit = pool.submit(timed, "1", "terminal", cat, env=without_ci())
        stretched = {how: pool.submit(timed, "1", "terminal", cat,
                                      env=at_scale(**{how: stretch * SCALE}))
                     for how in ("exported", "configured")}
        refused = {given: pool.submit(driver, "5", "case", "letter", program,
                                      env=at_scale(*given))
                   for given in ((2, 1), ("abc", None))}
        main_build = pool.submit(ctest_tests, ctest, binary_dir, config)
        described = pool.submit(driver, "tests", binary_dir, *([config] if config else []),
                                env=dict(os.environ, PATH=os.path.dirname(ctest) + os.pathsep
                                         + os.environ.get("PATH", "")))
        scaled_build = pool.submit(configured_at, cmake, ctest, 3)
        no_namespace = unmade()
        wine_rules = pool.submit(rules_of_wine, no_namespace)
        chroots = {(mounted, under): pool.submit(chrooted, mounted, under)
                   for mounted, under in (("yes", None), ("no", None), ("yes", "/var/tmp"))} \
            if not no_namespace else {}
        looks = pool.submit(for_a_look, program)
        # strace missing: every tool is, on an empty PATH.
        verdict_runs = {(what, ci): pool.submit(
            driver, "10", "verdict", what,
            env=without_ci(PATH="", **({"CI": ci} if ci else {})))
                        for what in VERDICTS for ci in (None, "true")}
        rooted = pool.submit(driver, "5", "root-only", env=without_ci())
        left_in_tmp = pool.submit(tmpdir_leftover, program)
        left = pool.submit(left_behind, program) if not no_namespace else None

        skip_statuses({ci: outcome.result() for ci, outcome in skips.items()},
                      {key: outcome.result() for key, outcome in tools_gone.items()})
        skips_set_ups(program)
        root_only_runs(*rooted.result())
        check("a mode whose tool leaves a file in TMPDIR fails, naming it, and the driver"
              " removes it: status 1, and its TMPDIR as it was", left_in_tmp.result(),
              (1, True, []))
        wrong_program(*wrong.result())
        kept_and_echoed(*looks.result())
        wrong_calls_refused(program, cmake,
                            {what: outcome.result() for what, outcome in wrong_calls.items()})
        diffs()
        verdicts({key: outcome.result() for key, outcome in verdict_runs.items()})
        waits_kept()
        shrinker(*shrunk.result(), program)
        time_scales(limit.result(), {how: outcome.result() for how, outcome in stretched.items()},
                    {given: outcome.result() for given, outcome in refused.items()}, stretch)
        tests = listed(binary_dir, main_build.result())
        if tests is not None:
            ctest_properties(tests, SCALE)
            fixtures(tests)
            first_started(tests)
            tests_described(tests, described.result())
        check("listing this build's tests, from here and with run.py tests, leaves CTest's log of"
              " its last run, Testing/Temporary/LastTest.log, as it was", ctest_log(binary_dir),
              last_run)
        configure_scaled(*scaled_build.result())
        got, said = wine_rules.result()
        print(said, end="")
        check("Wine's prefixes and its hiccup rule, with stand-ins for Wine's tools: every check"
              " above", got, 0)
        if no_namespace:
            without_namespace("a Wine prefix copied across file systems, the README's lines"
                              " for root run in a chroot, and what Wine, lintian and a scratch"
                              " namespace leave outside the checks' folders", no_namespace)
        else:
            in_chroot({mounted: outcome.result() for mounted, outcome in chroots.items()})
            nothing_left(*left.result())
    no_machine_records()
    tools_packaged()
    modes_named()
    modes_described()
    modes_apart()
    suite_map()
    # The driver's verdict is among what is checked here: this mode gives
    # its own.
    if checks.failures:
        raise SystemExit(f"{len(checks.failures)} check(s) failed")


# CI's values, and a skip's status under each: 77 where it is not CI (unset,
# or a word for no, in any case, blanks aside), else 1.
CI_VALUES = {None: 77,
             **{form: 77 for word in ("", "0", "false", "no", "off")
                for form in (word, word.upper(), word.capitalize(), f" {word}\t")},
             **{form: 1 for word in ("true", "1", "yes", "github")
                for form in (word, word.upper(), f" {word.capitalize()} ")}}


def skip_statuses(skips, tools_gone):
    """A skip exits 77, or 1 under CI; so does a mode whose tool is missing,
    naming the package to install."""
    check("a skip exits 77, saying why, with CI unset or " + ", ".join(
        repr(ci) for ci, status in CI_VALUES.items() if ci is not None and status == 77)
          + "; and 1 with CI " + ", ".join(repr(ci) for ci, status in CI_VALUES.items()
                                         if status == 1),
          [(ci, skips[ci][0], "no such tool" in skips[ci][1]) for ci in CI_VALUES],
          [(ci, status, True) for ci, status in CI_VALUES.items()])
    for (mode, tool, ci), (got, said) in tools_gone.items():
        check(f"{mode} without {tool}, CI {'unset' if ci is None else repr(ci)}: exits"
              f" {77 if ci is None else 1}, naming the package to install",
              (got, f"missing {tool} (install {PACKAGES[tool]})" in said),
              (77 if ci is None else 1, True))


def root_only_runs(status, said):
    """A mode that needs root runs as root, and skips as anyone else, giving
    the line that runs its test as root."""
    if os.geteuid() == 0:
        check("as root, a mode that needs root runs: status 0", status, 0)
    else:
        check("as a user, a mode that needs root skips, giving the line that runs it as root",
              (status, "sudo ctest --test-dir build -R '^root-only$' runs it as root" in said),
              (77, True))
    if status not in (0, 77):
        print(said)


def tmpdir_leftover(program):
    """(status, whether it named the file, what is left in the TMPDIR given)
    of the tmpdir-left mode."""
    with tempfile.TemporaryDirectory() as tmp:
        status, said = driver("5", "tmpdir-left", env=without_ci(TMPDIR=tmp))
        return (status, "FAIL the mode left files in its TMPDIR: charcode-left-" in said,
                os.listdir(tmp))


def tmpdir_left():
    """leaves a file in TMPDIR from a tool it runs, and passes its one
    check: the stand-in mode for the harness's check that the driver fails
    a mode that leaves a file in its TMPDIR, and removes it"""
    out, _, status = run([sys.executable, "-c", "import tempfile;"
                          " print(tempfile.mkstemp(prefix='charcode-left-')[1])"], b"",
                         wait=A_TOOL)
    checks.check("a tool made a file in TMPDIR", (status, bool(out.strip())), (0, True))


def root_only():
    """checks nothing but that it runs, as root: the stand-in mode for the
    harness's check that a mode that needs root runs as root and skips
    otherwise"""
    tools.need_root("a stand-in")
    checks.check("it ran, as root", os.geteuid(), 0)


def time_scales(limit, stretched, refused, stretch):
    """A mode's limit acts; the time scale, exported or configured,
    stretches it and the waits; a scale the tests cannot honour is
    refused."""
    got, said, _ = limit
    check(f"a limit of 1 s stops a mode that would wait {PROMPTLY} s: status 1, saying so",
          (got, f"{scaled(1)} s were up" in said), (1, True))
    n = stretch * SCALE
    for how, (got, said, took) in stretched.items():
        if not check(f"with the time scale {n} {how}, a mode's limit of 1 s lasts {n} s, and"
                     f" its wait for a prompt longer: status 1, saying {n} s were up",
                     (got, f"the mode's {n} s were up" in said, took >= n - 0.5),
                     (1, True, True)):
            print(f"  it took {took:.1f} s, and said:\n{said}")
    for given, (got, said) in refused.items():
        why = "configure again" if given == (2, 1) else "a whole number of 1 or more"
        check(f"the time scale exported as {given[0]!r} and configured as {given[1]!r} is"
              f" refused, saying {why!r}, and nothing runs",
              (got, why in said, "ok " in said), (1, True, False))
    refusals = [(exported, configured) for exported, configured in
                (("0", ""), ("1.5", ""), (" 2", ""), ("", "x"), ("", "-1"), ("3", "2"))
                if time_scale({TIME_SCALE: exported, CONFIGURED_SCALE: configured})[1] is None]
    check("the time scale is refused when it is not a whole number of 1 or more, or exported"
          " apart from the configured one", refusals, [])
    check("the time scale exported, or else configured, or else 1, is taken",
          [time_scale(env)[0] for env in ({TIME_SCALE: "3"}, {CONFIGURED_SCALE: "2"},
                                          {TIME_SCALE: "2", CONFIGURED_SCALE: "2"}, {})],
          [3, 2, 2, 1])


def skips_set_ups(program):
    """A skipped set-up leaves its reason for the tests that need it, which
    are skipped; a set-up that runs clears its old mark."""
    with tempfile.TemporaryDirectory() as folder:
        mark = os.path.join(folder, "skipped-tools")
        with open(mark, "w", encoding="utf-8") as f:
            f.write("missing a tool")
        got, said = driver("5", "pipe", program, env=without_ci(CHARCODE_SET_UP_tools=mark))
        check("a test whose set-up was skipped is skipped, saying why, and runs nothing",
              (got, "missing a tool" in said, "ok " in said), (77, True, False))
        got, _ = driver("5", "skip", "x", env=without_ci(CHARCODE_SKIP_MARK=mark))
        left = None
        if os.path.exists(mark):
            with open(mark, encoding="utf-8") as f:
                left = f.read()
        check("a set-up that is skipped leaves its reason in its mark", (got, left), (77, "x"))
        got, _ = driver("5", "case", "letter", program, env=without_ci(CHARCODE_SKIP_MARK=mark))
        check("a set-up that runs clears its old mark", (got, os.path.exists(mark)), (0, False))


def wrong_program(got, said):
    """A stand-in that writes one wrong byte fails, and the failure shows
    the wanted line and the line that came."""
    def line(value):
        return repr(render.PROMPT + render.report_line(b"A", value))
    check("a program that writes one wrong byte fails: status 1, a FAIL line, and a diff with"
          " the line wanted and the line that came",
          (got, "\nFAIL letter\n" in said, f"  -{line(65)}" in said,
           f"  +{line(75)}" in said), (1, True, True, True))
    if got != 1:
        print(said)


# A hostile caller's environment, which the driver resets: each setting
# would change what a tool does, or where it looks (the home, XDG and git
# folders are made by hostile_caller()).  The values that every mode sees
# instead, as `sh` prints them: LC_ALL and TZ the driver's, every other
# unset; HOME a fresh folder of the mode's own.
CALLER = {
    "LC_ALL": "POSIX", "LC_MESSAGES": "de_DE.UTF-8", "LANG": "de_DE.UTF-8", "LANGUAGE": "de",
    "TZ": "Asia/Tokyo", "CXXFLAGS": "-O0", "DESTDIR": "/nowhere", "SOURCE_DATE_EPOCH": "1",
    "TERM": "dumb", "COLUMNS": "20", "PAGER": "false", "MANPAGER": "false",
    "MANPATH": "/nowhere", "MANOPT": "--no-such-option", "XDG_DATA_HOME": "/nowhere",
    "XDG_CACHE_HOME": "/nowhere", "XDG_RUNTIME_DIR": "/nowhere",
    "LD_PRELOAD": "libcharcode-missing.so", "ASAN_OPTIONS": "halt_on_error=0",
    "MAKEFLAGS": "--no-such-option", "CMAKE_EXPORT_COMPILE_COMMANDS": "OFF",
    "CTEST_PARALLEL_LEVEL": "1", "WINEPREFIX": "/nowhere", "WINEDEBUG": "+all",
    "QEMU_LD_PREFIX": "/nowhere", "TMUX": "/nowhere,1,0", "DISPLAY": ":99",
    "PYTHONPATH": "/nowhere", "PERL5OPT": "-Mcharcode::missing", "GZIP": "--no-such-option",
    "TAR_OPTIONS": "--no-such-option", "POSIXLY_CORRECT": "1", "CDPATH": "/",
    "DPKG_ROOT": "/nowhere", "FAKETIME": "-1d", "EMAIL": "caller@nowhere",
    # One more of each tool's family, and of the whole names, that the
    # driver drops: each must be gone, whatever the driver's lists say.
    "GIT_CONFIG_PARAMETERS": "'core.bare=true'", "CTEST_OUTPUT_ON_FAILURE": "0",
    "UBSAN_OPTIONS": "halt_on_error=0", "LSAN_OPTIONS": "exitcode=0",
    "MSAN_OPTIONS": "halt_on_error=0", "TSAN_OPTIONS": "halt_on_error=0",
    "MALLOC_PERTURB_": "0", "GLIBC_TUNABLES": "glibc.malloc.check=0", "LC_CTYPE": "POSIX",
    "DEB_BUILD_OPTIONS": "nocheck", "RPM_BUILD_ROOT": "/nowhere",
    "LINTIAN_PROFILE": "nowhere", "CCACHE_DISABLE": "1", "GROFF_TMAC_PATH": "/nowhere",
    "BZIP2": "-1", "XZ_DEFAULTS": "-0", "ZSTD_CLEVEL": "1", "TZDIR": "/nowhere",
    "TERMINFO": "/nowhere", "LINES": "5", "LESS": "-X", "EDITOR": "false", "VISUAL": "false",
    "WAYLAND_DISPLAY": "nowhere", "XAUTHORITY": "/nowhere", "ZIPOPT": "-0", "UNZIP": "-q",
    "ZIP": "-0", "GLOBIGNORE": "*", "MFLAGS": "-k", "GNUMAKEFLAGS": "-k",
    "MAKELEVEL": "9", "MAKEFILES": "/nowhere", "NINJA_STATUS": "caller ", "VERBOSE": "1",
    "GCC_COLORS": "", "DEPENDENCIES_OUTPUT": "/nowhere", "SUNPRO_DEPENDENCIES": "/nowhere",
    "NO_COLOR": "1", "CLICOLOR": "1", "CLICOLOR_FORCE": "1", "FORCE_COLOR": "1"}
# The folders' settings, and the shell start-up file, which stop what reads
# them.
CALLER_FOLDERS = ("HOME", "XDG_CONFIG_HOME", "GIT_DIR", "GIT_WORK_TREE", "BASH_ENV", "ENV")
RESET = {name: {"LC_ALL": "C.UTF-8", "TZ": "UTC0"}.get(name, "unset")
         for name in sorted(CALLER) + sorted(CALLER_FOLDERS) if name != "HOME"}
SHOW_RESET = 'echo "' + "|".join(f"${{{name}-unset}}" for name in RESET) + '"'
SHOW_HOME = 'printf "%s|" "$HOME" && ls -A "$HOME" | wc -l'
# Git in a fresh repository of the mode's: it must find that one, as a
# person's git would, untouched by the caller's GIT_DIR and settings.
SHOW_GIT = "git init -q repo && git -C repo rev-parse --absolute-git-dir"


def hostile_caller(folder):
    """CALLER, and its folders made in `folder`: a home and an XDG config
    folder whose git settings stop git, a wrong repository for GIT_DIR and
    GIT_WORK_TREE, and a shell start-up file that ends the shell."""
    home = os.path.join(folder, "home")
    config = os.path.join(home, ".config")
    wrong = os.path.join(folder, "wrong")
    for path in (os.path.join(config, "git"), os.path.join(wrong, ".git")):
        os.makedirs(path)
    for path in (os.path.join(home, ".gitconfig"), os.path.join(config, "git", "config")):
        with open(path, "w", encoding="utf-8") as f:
            f.write("[core\n")
    if shutil.which("git"):
        subprocess.run(["git", "init", "-q", wrong], check=True, timeout=A_TOOL)
    start_up = os.path.join(folder, "start-up")
    with open(start_up, "w", encoding="utf-8") as f:
        f.write("echo the start-up file of the caller >&2; exit 1\n")
    return dict(CALLER, HOME=home, XDG_CONFIG_HOME=config, GIT_DIR=os.path.join(wrong, ".git"),
                GIT_WORK_TREE=wrong, BASH_ENV=start_up, ENV=start_up)


def scratch(outcome):
    """makes a temporary folder with a file in it, runs sh there, and passes
    or fails as OUTCOME (pass or fail) says: the stand-in mode for the
    harness's checks of the environment's reset, CHARCODE_KEEP and
    CHARCODE_DEBUG"""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "note"), "w", encoding="utf-8") as f:
            f.write(outcome)
        print("environment: " + run(["sh", "-c", SHOW_RESET], b"", cwd=folder)[0].decode(), end="")
        print("home: " + run(["sh", "-c", SHOW_HOME], b"", cwd=folder)[0].decode(), end="")
        if shutil.which("git"):
            out, err, status = run(["sh", "-c", SHOW_GIT], b"", wait=A_TOOL, cwd=folder)
            print("git: " + (out if status == 0 else b"failed: " + err).decode(), end="")
    checks.check("the outcome asked for", outcome, "pass")


def for_a_look(program):
    """The driver's runs for a look at a failure, each with a TMPDIR of its
    own: (what each said, its TMPDIR, and the files and the folders left
    there), for a mode that fails and one that passes with CHARCODE_KEEP and
    CHARCODE_DEBUG set, one that fails with neither, from a hostile caller,
    whose environment the driver resets; a case run by that caller; and a
    case name that the table does not have."""
    ran = {}
    with tempfile.TemporaryDirectory() as caller:
        hostile = without_ci(**hostile_caller(caller))
        for outcome, told in (("fail", True), ("pass", True), ("fail", False)):
            with tempfile.TemporaryDirectory() as tmp:
                env = dict(hostile, TMPDIR=tmp)
                env.pop(processes.KEEP, None)
                env.pop(processes.DEBUG, None)
                if told:
                    env.update({processes.KEEP: "1", processes.DEBUG: "1"})
                status, said = driver("10", "scratch", outcome, env=env)
                left = [sorted(os.path.relpath(os.path.join(top, name), tmp)
                               for top, folders, files in os.walk(tmp)
                               for name in (files, folders)[i]) for i in (0, 1)]
                ran[outcome, told] = status, said, tmp, *left
        case = driver("5", "case", "letter", program, env=hostile)
    return ran, case, driver("5", "case", "no such row", program, env=without_ci())


def reset_seen(said, tmp):
    """What a mode said of its environment, against what the driver gives
    it: (the variables not as RESET has them, its home a fresh empty folder
    of its own in TMPDIR, git finding the mode's own repository)."""
    values = next((line[len("environment: "):].split("|") for line in said.splitlines()
                   if line.startswith("environment: ")), [])
    home = next((line[len("home: "):] for line in said.splitlines()
                 if line.startswith("home: ")), "|")
    path, _, entries = home.rpartition("|")
    fresh = (path.startswith(tmp + os.sep) and
             os.path.basename(path).startswith("charcode-home-") and entries.strip() == "0")
    git = next((line for line in said.splitlines() if line.startswith("git: ")), "")
    own = git.startswith(tuple(f"git: {t}{os.sep}" for t in (tmp, os.path.realpath(tmp)))) \
        and git.endswith(os.sep + os.path.join("repo", ".git"))
    got = dict(zip(RESET, values))
    return ([f"{name}={got.get(name)}" for name in RESET if got.get(name) != RESET[name]], fresh,
            own if shutil.which("git") else True)


def kept_and_echoed(ran, case, unknown):
    """The driver resets the hostile caller's environment: its locale, time
    zone, build variables, home, git's variables and every other setting
    of CALLER, and the verdicts are the same; with CHARCODE_KEEP, a mode
    that fails keeps its temporary folders, its home among them, where its
    last line says, and one that passes keeps none; with CHARCODE_DEBUG,
    each command a check starts is echoed; neither is done untold, and the
    mode's home goes when it ends.  A case name that the table does not
    have is a wrong call that lists the names there are."""
    git = optional("git", "git in a mode, out of reach of a caller's GIT_DIR and settings")
    reset = ([], True, True)
    status, said, tmp, files, folders = ran["fail", True]
    # But for the repository that git made there.
    files = [f for f in files if os.sep + ".git" + os.sep not in f]
    kept = said.rstrip("\n").rsplit("\n", 1)[-1]
    homes = [f for f in folders if os.path.basename(f).startswith("charcode-home-")]
    check("a failing mode with CHARCODE_KEEP=1 and CHARCODE_DEBUG=1, from a hostile caller:"
          " status 1, the environment reset" + (", git untouched" if git else "") +
          ", the command echoed, the last line naming the kept folder, which holds the mode's"
          " file and its home",
          (status, reset_seen(said, tmp), f"+ sh -c '{SHOW_RESET}'\n" in said,
           kept.startswith("kept the temporary folders in "), len(files) == 1
           and files[0].startswith("charcode-kept-") and files[0].endswith(os.sep + "note"),
           len(homes) == 1 and os.path.dirname(homes[0]) == files[0].split(os.sep)[0]),
          (1, reset, True, True, True, True))
    if status != 1 or reset_seen(said, tmp) != reset:
        print(said)
    for outcome, told, want in (("pass", True, 0), ("fail", False, 1)):
        status, said, tmp, files, folders = ran[outcome, told]
        check(f"a mode that {outcome}{'es' if told else 's'} with CHARCODE_KEEP and CHARCODE_DEBUG "
              + ("set" if told else "unset") + ", from the hostile caller: the environment"
              " reset, no folder kept, not even its home, "
              + ("every command echoed" if told else "no command echoed"),
              (status, reset_seen(said, tmp), "kept the temporary" in said, files, folders,
               "+ sh -c" in said), (want, reset, False, [], [], told))
    status, said = case
    if not check("a row of the case table, run by the hostile caller, passes", status, 0):
        print(said)
    status, said = unknown
    check("a case name that the table does not have: status 2, the table's names listed",
          (status, "no row called 'no such row'" in said, "'letter', " in said,
           "'byte 255'" in said), (2, True, True, True))


def wrong_call_table(program, cmake):
    """Wrong calls of the driver, found by it or by the mode: what each is,
    the driver's arguments, what its message must say."""
    return [
        ("an unknown mode", ["10", "no-such-mode"], "invalid choice: 'no-such-mode'"),
        ("a mode without its arguments", ["10", "case", "letter"], "case takes NAME PROGRAM..."),
        ("a limit that is not a number", ["ten", "case", "letter", program], "invalid int"),
        ("on-build of a kind it cannot prove",
         ["10", "on-build", "plain", os.devnull, "Release", "pipe", program],
         "the kind of build is one of sanitized, unsigned-char, clang, not 'plain'"),
        ("on-build of a mode it does not run",
         ["10", "on-build", "clang", os.devnull, "Release", "lockstep", program],
         "the mode is one of pipe, ends, not 'lockstep'"),
        ("windows-build on a runtime it does not know",
         ["10", "windows-build", cmake, os.devnull, os.devnull, os.devnull, "crt"],
         "the runtime is one of msvcrt, ucrt, not 'crt'"),
        ("random with a count that is not a number", ["10", "random", "many", program],
         "COUNT is a number of inputs, not 'many'"),
        ("tool with a limit that is not a number", ["10", "tool", "1.5", "true"],
         "LIMIT is a whole number of seconds, not '1.5'")]


def wrong_calls_refused(program, cmake, outcomes):
    """A wrong call of the driver, wherever it is found, exits 2 with the
    driver's usage and what is wrong, having run nothing."""
    for what, _, why in wrong_call_table(program, cmake):
        got, said = outcomes[what]
        if not check(f"{what}: status 2, the usage and {why!r}, no check run, no traceback",
                     (got, "usage: run.py" in said, why in said, "ok " in said,
                      "Traceback" in said), (2, True, True, False, False)):
            print(said)


def diffs():
    """A failure on a value of more than one line shows a line diff, around
    its first difference, however short the value; a short value of one
    line is shown whole."""
    long_line = "x" * 250 + "{}" + "x" * 50
    text = "".join(f"line {i}\n" for i in range(100))
    table = [
        # name, got, want, what the failure must show, what it must not
        ("two short lines, one letter apart", "same\nbig\n", "same\nbag\n",
         ["-'bag\\n'", "+'big\\n'", " 'same\\n'"], ["want 'same"]),
        ("a line of 300, one letter apart near its end", f"a\n{long_line.format('Q')}\nb\n",
         f"a\n{long_line.format('R')}\nb\n", ["xxRxx", "xxQxx", "(305 characters)"], []),
        ("100 lines, one letter apart in the 50th", text.replace("line 49", "line 4g"), text,
         ["-'line 49\\n'", "+'line 4g\\n'", " 'line 46\\n'", " 'line 52\\n'"],
         ["'line 45\\n'", "'line 53\\n'", "'line 0\\n'"]),
        ("stdout of two lines, one letter apart, in (stdout, stderr, status)",
         (b"A\nB\n", b"", 0), (b"A\nC\n", b"", 0), ["part 0", "-b'C\\n'", "+b'B\\n'"],
         ["part 1", "part 2"]),
        ("one short line", b"dog", b"dig", ["want b'dig'", "got  b'dog'"], []),
    ]
    for name, got, want, shown, not_shown in table:
        said = difference(got, want)
        if not check(f"the failure of {name} shows {shown}, and not {not_shown}",
                     ([s for s in shown if s not in said], [s for s in not_shown if s in said]),
                     ([], [])):
            print(said)


# A stand-in for the program that takes eight z's for one y.
Z_RUN = ["sh", "-c", 'LC_ALL=C sed s/zzzzzzzz/y/ | "$0"']


def shrinker(got, said, program):
    """A random input that the stand-in answers wrongly is shrunk to a
    short one, and printed as a row for the table: a row that fails it, and
    whose answers are the rule's."""
    lines = said.splitlines()
    fail = next((line for line in lines if line.startswith("FAIL random input")), "")
    row = next((lines[i + 1] for i, line in enumerate(lines[:-1])
                if "as a row for tests/rule/cases.py" in line), None)
    try:
        # The row is Python, bytes and numbers that the mode wrote.
        _, data, answers = eval(row.strip().rstrip(","), {"__builtins__": {}})
    except Exception:  # pylint: disable=broad-except
        check("a random failure is printed as a row for the table", row, "a row")
        print(said)
        return
    check("a random failure, on a program that reads eight z's as y, fails and is shrunk to a"
          " row of at most 10 bytes, with the eight z's, the rule's answers, and the length the"
          " FAIL line says, that still fails that program",
          (got, len(data) <= 10, b"z" * 8 in data, answers == model.answers(data),
           fail.endswith(f" {len(data)} bytes"),
           run(Z_RUN + [program], data)[0] != render.pipe(model.answers(data))),
          (1, True, True, True, True, True))
    if got != 1 or len(data) > 10:
        print(said)


def ctest_tests(ctest, binary_dir, config):
    """(the tests that CTest holds in `binary_dir`, as it shows them in JSON,
    or None; what it said, when it could not)."""
    r = ctest_listing(ctest, binary_dir, config)
    if r.returncode != 0:
        return None, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    return json.loads(r.stdout)["tests"], ""


def ctest_log(binary_dir):
    """CTest's log of the last run in `binary_dir`, as the file system has it
    (its inode, size and time), or None; the log of a run going on grows
    beside it, as LastTest.log.tmp, until the run ends."""
    try:
        st = os.stat(os.path.join(binary_dir, "Testing", "Temporary", "LastTest.log"))
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_size, st.st_mtime_ns


def listed(name, outcome):
    """The tests CTest holds, checked to be there at all."""
    tests, said = outcome
    if not check(f"ctest lists the tests of {name}", tests is not None, True):
        print(said)
    return tests


def properties(test):
    """A test's properties, by name; its environment as a dictionary."""
    found = {p["name"]: p["value"] for p in test.get("properties", [])}
    found["ENVIRONMENT"] = dict(v.split("=", 1) for v in found.get("ENVIRONMENT", []))
    return found


def clean_up():
    """The seconds that CTest's limit gives the driver beyond its own, as
    charcode_test.cmake sets them."""
    with open(os.path.join(TESTS, "charcode_test.cmake"), encoding="utf-8") as f:
        found = re.findall(r"^set\(CHARCODE_CLEAN_UP (\d+)\)$", f.read(), re.M)
    checks.require("charcode_test.cmake sets CHARCODE_CLEAN_UP once", len(found), 1)
    return int(found[0])


def ctest_properties(tests, scale):
    """Every test is a run of the driver, which exits 77 for a skip, and
    CTest takes 77 for one; each is told the scale it was configured with,
    and CTest's limit is its driver's, so scaled, and the clean-up's
    seconds more (clean_up())."""
    wrong, more = [], clean_up()
    for test in tests:
        p, command = properties(test), test.get("command", [])
        driven = (len(command) > 2 and os.path.realpath(command[1]) == os.path.realpath(DRIVER)
                  and command[2].isdigit())
        told = p["ENVIRONMENT"].get(CONFIGURED_SCALE)
        if not (driven and p.get("SKIP_RETURN_CODE") == 77 and told == str(scale)
                and p.get("TIMEOUT") == int(command[2]) * scale + more):
            wrong.append((test["name"], command[1:3], p.get("SKIP_RETURN_CODE"), told,
                          p.get("TIMEOUT")))
    check(f"each of the {len(tests)} tests runs the driver, is skipped at 77, is told the scale"
          f" {scale} and has CTest's limit of its seconds times {scale}, and {more}", wrong, [])


# The COST of the release files' set-up, which holds two processors; of a
# quick check that starts first; every other test's is its seconds alone,
# fewer, or 1 for a quick check that fills the end.
POOL, FIRST = 200, 100


def first_started(tests):
    """The order of the test line: each test has a COST of its own, so that
    CTest's record of the last run orders none: POOL, with two processors
    held, for package-build, which runs two releases at once and, as a
    set-up, starts at once; FIRST for a quick check of what a user gets,
    and fewer seconds for any other, each holding one processor, so that
    CTest never holds one back until two are free; CTest starts the
    set-ups first, and wine-stop, which comes after every other test,
    leaves COST alone to rank the rest."""
    found = {test["name"]: properties(test) for test in tests}
    check(f"package-build alone holds 2 processors, with COST {POOL}",
          {name: (p.get("PROCESSORS"), p.get("COST")) for name, p in found.items()
           if name == "package-build" or p.get("PROCESSORS", 1) != 1},
          {"package-build": (2, POOL)})
    check(f"every other test has a COST: {FIRST}, or a whole number of seconds, fewer",
          sorted(name for name, p in found.items() if name != "package-build"
                 and not (p.get("COST") == FIRST
                          or 0 < p.get("COST", 0) < FIRST and p["COST"] == int(p["COST"]))), [])
    check("wine-stop comes after every other test, so that COST alone orders them",
          sorted(set(found) - {"wine-stop"} - set(found.get("wine-stop", {}).get("DEPENDS", []))),
          [])


def fixtures(tests):
    """Every set-up that a test needs is a test, and one that is skipped
    skips it; the shared Wine prefix is set up before the tests under it,
    and ended after them."""
    found = {test["name"]: (properties(test), test["command"]) for test in tests}

    def having(name, fixture):
        return [t for t, (p, _) in found.items() if fixture in p.get(name, [])]

    wrong = []
    for t, (p, _) in found.items():
        for fixture in p.get("FIXTURES_REQUIRED", []):
            if not having("FIXTURES_SETUP", fixture):
                wrong.append(f"{t} needs {fixture}, which no test sets up")
        for name, mark in p["ENVIRONMENT"].items():
            if name.startswith(tools.SET_UP):
                fixture = name[len(tools.SET_UP):]
                marks = [found[s][0]["ENVIRONMENT"].get(tools.SKIP_MARK)
                         for s in having("FIXTURES_SETUP", fixture)]
                if fixture not in p.get("FIXTURES_REQUIRED", []) or marks != [mark]:
                    wrong.append(f"{t}: its set-up {fixture}'s skip is not seen, {marks}")
        prefix = p["ENVIRONMENT"].get(wine.SHARED)
        if prefix:
            made = [found[s][1][3:] for s in having("FIXTURES_SETUP", "wine")]
            ended = [found[s][1][3:] for s in having("FIXTURES_CLEANUP", "wine")]
            if "wine" not in p.get("FIXTURES_REQUIRED", []) or \
                    (made, ended) != ([["wine-start", prefix]], [["wine-stop", prefix]]):
                wrong.append(f"{t}: its Wine prefix {prefix} is not set up by wine-start and"
                             f" ended by wine-stop: {made}, {ended}")
    check("every set-up a test needs is a test whose skip skips it; the shared Wine prefix of"
          " each test under Wine is set up before it and ended after", wrong, [])
    check("the tests under Wine are there", bool(having("FIXTURES_REQUIRED", "wine")), True)


# A project of a few tests, registered as this build's are, to see a time
# scale other than this build's at work without configuring it all again.
LIMITS_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(limits LANGUAGES NONE)
enable_testing()
set(Python3_EXECUTABLE "{python}")
set(driver "{driver}")
include("{tests}/charcode_test.cmake")
charcode_test(short 30 skip x)
charcode_test(long 300 skip x)
charcode_test(fails 30 verdict fail)
charcode_test(passes 30 verdict pass)
"""


def configured_at(cmake, ctest, scale):
    """(what configures of the tests with CHARCODE_TIME_SCALE exported as
    each of BAD_SCALES said, and their statuses; the tests that one with it
    at `scale` holds)."""
    with tempfile.TemporaryDirectory() as folder:
        src, out = os.path.join(folder, "src"), os.path.join(folder, "out")
        os.mkdir(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(LIMITS_PROJECT.format(python=sys.executable, driver=DRIVER, tests=TESTS))

        def configure(value):
            return subprocess.run([cmake, "-S", src, "-B", out], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=A_TOOL,
                                  env=dict(os.environ, **{TIME_SCALE: value}))
        bad = {value: configure(value) for value in BAD_SCALES}
        good = configure(str(scale))
        if good.returncode != 0:
            return bad, (None, good.stdout.decode(errors="replace")), scale, {}
        return bad, ctest_tests(ctest, out, ""), scale, ended_runs(ctest, out)


def ended_runs(ctest, out):
    """(ctest's status, what it said) for a run of each of the small
    project's tests `fails` and `passes` alone, with CI unset and set, and
    no time scale exported, which its own could differ from."""
    ended = {}
    for name in ("fails", "passes"):
        for ci in (None, "true"):
            r = subprocess.run([ctest, "--test-dir", out, "-R", f"^{name}$"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=A_TOOL,
                               env=at_scale() if ci is None else dict(at_scale(), CI=ci))
            ended[name, ci] = r.returncode, r.stdout.decode(errors="replace")
    return ended


def line_statuses(ended):
    """A run of the test line fails when a test of it fails, with CI set or
    unset, whatever CTest takes for a skip: the way from a failed check to
    ctest's status is the real one, charcode_test.cmake's registration and
    the end of the run that reads each test's record; and a run whose test
    passes passes."""
    got = {key: status != 0 for key, (status, _) in ended.items()}
    want = {(name, ci): name == "fails" for name in ("fails", "passes") for ci in (None, "true")}
    if not check("in a small project registered by charcode_test.cmake, ctest on a test that"
                 " fails exits non-zero, with CI unset and under CI, and on one that passes"
                 " exits 0", got, want):
        for key, (status, said) in ended.items():
            print(f"  {key}: status {status}\n{said}")


# Time scales that no limit can be stretched by: not a number, none at all,
# not a whole one.
BAD_SCALES = ("abc", "0", "1.5")


def configure_scaled(bad, outcome, scale, ended):
    """A configure with a time scale the tests cannot honour stops, saying
    so; one with a scale exported has every limit scaled by it."""
    for value, r in bad.items():
        said = r.stdout.decode(errors="replace")
        if not check(f"a configure with CHARCODE_TIME_SCALE={value} exported stops, saying it"
                     " must be a whole number",
                     (r.returncode != 0, "must be a whole number" in said), (True, True)):
            print(said)
    tests = listed(f"a build configured with CHARCODE_TIME_SCALE={scale} exported", outcome)
    if tests is not None:
        check("it holds its four tests", sorted(test["name"] for test in tests),
              ["fails", "long", "passes", "short"])
        # The order CTest starts them in is the same at any scale: the
        # build's own table sets each COST, never the limit.
        check(f"at scale {scale}, charcode_test() sets no COST",
              sorted((test["name"], properties(test).get("COST")) for test in tests),
              [("fails", None), ("long", None), ("passes", None), ("short", None)])
        ctest_properties(tests, scale)
    line_statuses(ended)


def modes_named():
    """Each mode is the function of its name, `-` read as `_`, so that a
    test's name leads to its code."""
    # The driver's table of the modes; the driver imports this module, and
    # by now every module it imports is loaded.
    import run  # pylint: disable=import-outside-toplevel
    check("each mode is the function of its name",
          [(name, mode.__name__) for name, mode in sorted(run.MODES.items())
           if mode.__name__ != name.replace("-", "_")], [])
    # A cross target's mode, run with the build itself stood in for.
    cross, asked = run.cross, []
    build, cross.cross_build = cross.cross_build, lambda name, *_: asked.append(name)
    try:
        for name in cross.TARGETS:
            run.MODES[name](*[None] * 6)
    finally:
        cross.cross_build = build
    check("each cross target's mode builds for that target", asked, list(cross.TARGETS))


def modes_described():
    """Each mode says what it checks, in its docstring: the tests'
    descriptions, which `run.py list` and `run.py tests` show."""
    import run  # pylint: disable=import-outside-toplevel
    check("each mode has a docstring",
          [name for name, mode in sorted(run.MODES.items()) if not (mode.__doc__ or "").strip()],
          [])


def tests_described(tests, outcome):
    """`run.py tests` names every test that CTest holds, in CTest's order,
    each with its description below it."""
    status, said = outcome
    shown = [block.partition("\n") for block in re.split(r"^(?=\S)", said, flags=re.M)
             if block.strip()]
    names = [head.split(":")[0] for head, _, _ in shown]
    if not check("run.py tests names every test of this build, in CTest's order, each with"
                 " its description",
                 (status, names, [name for name, (_, _, text) in zip(names, shown)
                                  if not text.strip()]),
                 (0, [test["name"] for test in tests], [])):
        print(said)


def modes_apart():
    """No mode module imports another: what two share is in the shared
    layer, so that each mode module can change alone."""
    import run  # pylint: disable=import-outside-toplevel
    modes = {module.__name__: module for module in run.MODULES}
    found = set()
    for name, module in modes.items():
        with open(module.__file__, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                imported = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and not node.level:
                imported = [node.module]
            else:
                continue
            found |= {(name, other) for other in imported if other in modes}
    check("no mode module imports another", sorted(found), [])


# What reads this machine's package records, dpkg's, apt's or rpm's, or
# asks its package sources: its answer differs between two sound machines
# (a tool that another package, pip or /usr/local brought; a machine with
# no dpkg), so no check may rest on it.  Which package brings each tool is
# proved where the answer is the same for everyone, on the fresh machines
# of CI.  A package file that a check reads itself (dpkg-deb, rpm -qp) is no
# record of the machine's, and a line marked `# stood in` names a tool that
# a check only stands in for, as the test of CI's fresh machines does for
# what that stage asks.  (The patterns' brackets keep this text from
# matching itself.)
MACHINE_RECORDS = re.compile(
    r"dpkg-[q]uery|apt-[c]ache|apt-[f]ile|/var/lib/[d]pkg|/var/lib/[a]pt|/var/lib/[r]pm"
    r"|[\"']dpkg[\"'], [\"']-(?:-?[s]|S|l|L|-search|-status|-list|-listfiles)\b"
    r"|[\"']rpm[\"'], [\"']-(?:q[^p\"']*|-query)[\"']")


def suite_map():
    """The suite's map, tests/README.md, stays true: every module of the
    suite is in its folder's row of the table of folders, and every file
    or folder that the table of what to change to add a thing names is there."""
    with open(os.path.join(TESTS, "README.md"), encoding="utf-8") as f:
        text = f.read()
    rows = dict(re.findall(r"^\| `(\w+)/` \| (.*) \|$", text, flags=re.M))
    modules = [name for name in suite_files(".py") if os.sep in name]
    check("tests/README.md's table of folders names every module in its folder's row",
          [name for name in modules
           if f"`{os.path.basename(name)}`" not in rows.get(os.path.dirname(name), "")], [])
    to_add = text.partition("\n## To add\n")[2].partition("\n## ")[0]
    named = re.findall(r"`((?:tests|packaging)/[^`\s]+)`", to_add)
    check("tests/README.md's table of what to change names files, each of them there",
          (bool(named), [path for path in named
                         if not os.path.exists(os.path.join(os.path.dirname(TESTS), path))]),
          (True, []))


def no_machine_records():
    """No check reads the machine's package records, nor asks its package
    sources: a tool that is present counts as present, whatever installed
    it."""
    found = []
    for name in suite_files(".py", ".cmake", names=("CMakeLists.txt",)):
        with open(os.path.join(TESTS, name), encoding="utf-8") as f:
            found += [f"{name}:{n}: {line.strip()}" for n, line in enumerate(f, 1)
                      if MACHINE_RECORDS.search(line)
                      and not line.rstrip().endswith("# stood in")]
    check("no check reads the machine's package records (dpkg's, apt's, rpm's) or asks its"
          " package sources", found, [])


# The calls that run a tool named by their first argument's first word, and
# those that name tools, each a word.
RUNS = ("run", "step", "Popen", "check_output", "check_call", "call")
NAMES = ("need", "optional", "which")


def tools_named(tree):
    """The tools, by name, that a module's code runs or looks for, each with
    the lines that do: the first word of a list or tuple given to a call of
    RUNS, and the words given to one of NAMES (optional's first)."""
    found = {}
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not node.args:
            continue
        called = getattr(node.func, "attr", getattr(node.func, "id", None))
        first = node.args[0]
        if called in RUNS and isinstance(first, (ast.List, ast.Tuple)) and first.elts:
            named = first.elts[:1]
        elif called in NAMES:
            named = node.args[:1] if called == "optional" else node.args
        else:
            continue
        for arg in named:
            if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                found.setdefault(os.path.basename(arg.value), []).append(node.lineno)
    return found


def tools_packaged():
    """Every tool that a test runs or looks for, by its name in the tests'
    code, is in PACKAGES, so that its skip names its package and .ci/run
    installs it, but the basics that every machine of the tests has
    (BASICS in tools.py)."""
    lacking = []
    for name in suite_files(".py"):
        with open(os.path.join(TESTS, name), encoding="utf-8") as f:
            found = tools_named(ast.parse(f.read()))
        lacking += [f"{name}:{lines[0]}: {tool}" for tool, lines in sorted(found.items())
                    if tool not in PACKAGES and tool not in tools.BASICS]
    check("every tool that a test runs or looks for is in PACKAGES, or among the basics",
          lacking, [])


def without_namespace(what, why):
    """The checks of `what`, which need a private mount namespace, are not
    made: the mode is reported as skipped, or fails under CI."""
    if tools.under_ci():
        tools.skip(f"{what} need a private mount namespace, which cannot be made: {why}")
    print(f"skipped: {what}: no private mount namespace: {why}")
    checks.skipped.append(f"{what}: {why}")


# Runs a command with a tmpfs at the folder "$1", and another at its folder
# own, in a private mount namespace of its own.
APART = """set -e
mount -n -t tmpfs charcode-apart "$1"
mkdir "$1/own"
mount -n -t tmpfs charcode-own "$1/own"
shift
exec "$@"
"""


def rules_of_wine(refused):
    """(status, output) of the wine-rules mode: given a folder on file
    systems of its own, tmpfs, unless no private mount namespace can be
    made."""
    if refused:
        return driver("20", "wine-rules", env=without_ci())
    with tempfile.TemporaryDirectory() as folder:
        apart = os.path.join(folder, "apart")
        os.mkdir(apart)
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", APART,
                            "sh", apart, *driver_command(20, "wine-rules", apart)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=A_TOOL, env=without_ci())
        return r.returncode, r.stdout.decode(errors="replace")


# A chroot for a line of the README's for root: "$1" holds every folder of
# /, bound there, and is itself a mount point when "$3" is yes, as it must
# be for a mount namespace to be made in it; the folder "$2", which holds a
# marker, is a tmpfs of its own there.  It runs the rest of its arguments.
CHROOT = """set -e
root=$1 inside=$2 mounted=$3
shift 3
mkdir "$root"
if [ "$mounted" = yes ]; then mount -n --bind "$root" "$root"; fi
for entry in /*; do
	if [ -L "$entry" ]; then
		cp -P "$entry" "$root$entry"
	elif [ -d "$entry" ]; then
		mkdir "$root$entry"
		mount -n --rbind "$entry" "$root$entry"
	fi
done
mount -n -t tmpfs charcode-inside "$root$inside"
exec chroot "$root" "$@"
"""


def chrooted(mounted, under):
    """(status, output) of the scratch-line mode, run in a chroot whose
    root is a mount point or not as told (yes, no), in a private mount
    namespace, with its TMPDIR, which holds the marker, in a folder of
    `under` (None: TMPDIR); and what is left in the marker that it was told
    to write, outside the chroot."""
    with tempfile.TemporaryDirectory(dir=under) as folder:
        inside = os.path.join(folder, "inside")
        os.mkdir(inside)
        marker = os.path.join(inside, "marker")
        with open(marker, "w", encoding="utf-8") as f:
            f.write("outside\n")
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", CHROOT,
                            "sh", os.path.join(folder, "root"), inside, mounted, "env",
                            f"TMPDIR={inside}", *driver_command(20, "scratch-line", marker)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=A_TOOL, env=without_ci())
        with open(marker, encoding="utf-8") as f:
            left = f.read()
    return r.returncode, r.stdout.decode(errors="replace"), left


def in_chroot(outcomes):
    """In a chroot, a line for root that readme-commands runs in its
    scratch namespace writes inside the chroot, and a marker outside it is
    left as it was; where / is not a mount point, the namespace is not
    made, and the mode skips saying why."""
    for under in (None, "/var/tmp"):
        status, said, left = outcomes["yes", under]
        if not check("a line run in the scratch namespace in a chroot writes inside it: the"
                     " driver's scratch-line mode passes, and the marker outside the chroot is"
                     " untouched" + (f", with TMPDIR under {under}, which the namespace's /var"
                                     " overlay would hide" if under else ""),
                     (status, left), (0, "outside\n")):
            print(said)
    status, said, left = outcomes["no", None]
    if not check("in a chroot whose / is not a mount point the scratch namespace is not made:"
                 " the mode skips, saying so, and the marker outside is untouched",
                 (status, "/ is not a mount point" in said, left), (77, True, "outside\n")):
        print(said)


def scratch_line(path):
    """writes `inside` to PATH from a line run in the scratch namespace, as
    readme-commands runs the README's lines for root: the stand-in mode
    for the harness's check that in a chroot those lines stay in it"""
    with tempfile.TemporaryDirectory() as folder:
        scratch = Scratch(os.path.join(folder, "scratch"))
        try:
            got = run(scratch.argv(folder) + ["bash", "-e", "-c", f"echo inside > '{path}'"],
                      b"", wait=A_TOOL)
        finally:
            scratch.close()
    left = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            left = f.read()
    checks.check(f"the line ends with status 0, its write in {path} as this root sees it",
                 (got, left), ((b"", b"", 0), "inside\n"))


# What the `verdict` mode does, in order, for each word it takes: a check
# that passes or fails, and a skip for want of strace, by optional() or by
# need().
VERDICTS = {"pass": ("pass",), "fail": ("fail",),
            "optional-then-fail": ("optional", "fail"),
            "fail-then-optional": ("fail", "optional"),
            "fail-then-need": ("fail", "need")}


def verdict(what):
    """passes a check, or fails one and skips another for want of strace,
    in the order WHAT names (VERDICTS): the stand-in mode for the harness's
    checks of the driver's verdict"""
    if what not in VERDICTS:
        raise checks.WrongCall(f"WHAT is one of {', '.join(VERDICTS)}, not {what!r}")
    for step in VERDICTS[what]:
        if step == "pass":
            checks.check("a check that passes", 1, 1)
        elif step == "fail":
            checks.check("a check that fails, on purpose", 1, 2)
        elif step == "optional":
            optional("strace", "a check that needs strace")
        else:
            tools.need("strace")


# The waits of waits.py that the time scale stretches: every one but POLL.
WAITS = ("PROMPTLY", "UNDER_STRACE", "UNDER_WINE", "WINE_CONSOLE", "QUIET", "AFTER_WRONG",
         "DRAWN", "A_FEW_RUNS", "A_TOOL", "SLOW_TOOL", "BUILDING")


def waits_kept():
    """Every wait of waits.py, POLL aside, is stretched by the time scale:
    at 3 it is three times what it is at 1; POLL is the same; and until()
    says whether what it waits for came: False once the wait is out, not
    before, True at once for what holds."""
    import waits  # pylint: disable=import-outside-toplevel
    shown = "import sys, waits; print(repr([getattr(waits, n) for n in sys.argv[1:]]))"
    at = {}
    for scale in (1, 3):
        r = subprocess.run([sys.executable, "-c", shown, *WAITS, "POLL"], capture_output=True,
                           timeout=A_TOOL, env=dict(at_scale(exported=scale),
                                                    PYTHONPATH=os.path.dirname(waits.__file__)))
        at[scale] = ast.literal_eval(r.stdout.decode()) if r.returncode == 0 else r.stderr
    check("at scale 3 each wait of waits.py but POLL is three times itself at 1, POLL the same",
          at[3], [3 * v for v in at[1][:-1]] + at[1][-1:] if isinstance(at[1], list) else at[1])
    began = time.monotonic()
    out = waits.until(lambda: False, 0.2)
    check("until() is False once its wait is out, and not before; True at once for what holds",
          (out, time.monotonic() - began >= 0.2, waits.until(lambda: True, 0)), (False, True, True))


def verdicts(outcomes):
    """A mode that fails a check exits 1, never 77, whether it skips
    another before the failure or after it, by optional() or need(), with
    CI unset or set; one that passes exits 0."""
    got = {key: status for key, (status, _) in outcomes.items()}
    want = {(what, ci): 0 if what == "pass" else 1 for what, ci in outcomes}
    if not check("without strace, a mode that fails a check exits 1, whether it skips another"
                 " before or after the failure, CI unset or set; one that passes exits 0",
                 got, want):
        for key, (status, said) in outcomes.items():
            print(f"  {key}: status {status}\n{said}")


# The places where a tool run by a check might leave a file that outlives
# it, outside the check's own folders.
PLACES = ("/tmp", "/var/tmp", "/dev/shm", "/run")
# Runs a command with each place given ("$2"...) an overlay whose upper
# layer, in the tmpfs at "$1", holds whatever is made there; after it,
# lists every path of those layers (a deleted path's mark, a character
# device, aside) as "left: TYPE PLACE/PATH", TYPE as find's %y, and ends
# with the command's status.  The
# layers are reached from the tmpfs as the current folder, by relative
# paths (find's, not cd's, which the shell makes whole), since an overlay
# over TMPDIR would hide the tmpfs's own path.
LEFT_BEHIND = """set -e
mount -n -t tmpfs charcode-left "$1"
cd "$1"
shift
i=0
while [ "$1" != -- ]; do
	mkdir "$i" "$i.work"
	mount -n -t overlay charcode-left -o "lowerdir=$1,upperdir=$i,workdir=$i.work" "$1"
	i=$((i + 1))
	shift
done
shift
status=0
"$@" || status=$?
i=0
for place in $PLACES; do
	find "./$i" -mindepth 1 ! -type c -printf "left: %y $place/%P\\n"
	i=$((i + 1))
done
exit $status
"""


def left_behind(program):
    """(status, output, paths left) of the leftover-tools mode, run where
    each place of PLACES and the home are overlays that note what is made
    in them: the files made or changed, and the folders made."""
    home = pwd.getpwuid(os.getuid()).pw_dir
    places = [*PLACES, *([home] if os.path.isdir(home) else [])]
    with tempfile.TemporaryDirectory() as folder:
        layers = os.path.join(folder, "layers")
        os.mkdir(layers)
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            LEFT_BEHIND, "sh", layers, *places, "--",
                            *driver_command(30, "leftover-tools", program)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=A_TOOL,
                           env=without_ci(PLACES=" ".join(places)))
    said = r.stdout.decode(errors="replace")
    made = [line.split(" ", 2)[1:] for line in said.splitlines() if line.startswith("left: ")]
    # A file in a layer was made or changed; a folder that was there is in
    # the layer too when a file was made in it.
    return r.returncode, said, [path for kind, path in made
                                if kind != "d" or not os.path.lexists(path)]


def nothing_left(status, said, left):
    """A small Wine run, a lintian run and a scratch namespace make or
    change nothing in /tmp, /var/tmp, /dev/shm, /run or the home; where
    Wine or lintian is missing, what the others leave is still looked at,
    and the harness is reported as skipped for what was not made."""
    if status == 77:
        missing = [line.partition("skipped: ")[2] for line in said.splitlines()
                   if line.startswith("skipped: ") and ": missing " in line]
        for what in missing:
            if tools.under_ci():
                tools.skip(f"what the tools leave behind: {what}")
            print(f"skipped: what the tools leave behind: {what}")
            checks.skipped.append(f"what the tools leave behind: {what}")
        status = 0 if missing else status
    if not check("a small Wine run, a lintian run and a scratch namespace, as the checks make"
                 " them, leave nothing in " + ", ".join(PLACES) + " or the home: the"
                 " leftover-tools mode passes, and the files made or changed there and the"
                 " folders made", (status, left),
                 (0, [])):
        print(said)


def leftover_tools(program):
    """starts and ends a Wine server on a prefix of its own, runs lintian on
    a package of PROGRAM, and opens and closes a scratch namespace in a
    folder under /var/tmp, each as the checks do: the stand-in mode for the harness's check that they
    leave nothing outside their own folders"""
    with tempfile.TemporaryDirectory() as folder:
        if optional("wineserver", "a Wine server's folder"):
            prefix = os.path.join(folder, "prefix")
            os.makedirs(prefix)
            wine.silently(["wineserver", "-p1"], wine.environment(prefix))
            wine.stop(prefix)
            checks.check("the Wine server's prefix is gone",
                         os.listdir(folder), [])
        if optional("lintian", "lintian's files") and optional("dpkg-deb", "lintian's files"):
            tree = os.path.join(folder, "tree")
            os.makedirs(os.path.join(tree, "DEBIAN"))
            os.makedirs(os.path.join(tree, "usr", "bin"))
            shutil.copy(program, os.path.join(tree, "usr", "bin", "charcode"))
            with open(os.path.join(tree, "DEBIAN", "control"), "w", encoding="utf-8") as f:
                f.write("Package: charcode\nVersion: 1\nArchitecture: all\n"
                        "Maintainer: A <a@example.org>\nDescription: a\n b\n")
            deb = os.path.join(folder, "charcode.deb")
            processes.step(["dpkg-deb", "--root-owner-group", "--build", tree, deb])
            r = tools.lintian(deb)
            checks.check("lintian ran on the package", b"charcode" in r.stdout, True)
    # Under /var, the scratch namespace keeps its folder from its overlay,
    # with mounts of every kind.
    with tempfile.TemporaryDirectory(dir="/var/tmp") as folder:
        scratch = Scratch(os.path.join(folder, "scratch"))
        try:
            checks.check("a line runs in the scratch namespace",
                         run(scratch.argv(folder) + ["true"], b"", wait=A_TOOL), (b"", b"", 0))
        finally:
            scratch.close()


def wine_rules(apart=""):
    """Wine's prefixes kept apart and its hiccup rule, with stand-ins for
    Wine's tools; APART, when given, is a file system other than TMPDIR's,
    whose folder `own` is another: for a shared prefix in each, one whose
    copies are made on its file system, whatever TMPDIR is, and one whose
    copies are made across file systems, its own being a mount point"""
    with tempfile.TemporaryDirectory() as folder:
        tools = os.path.join(folder, "bin")
        os.mkdir(tools)
        wine.stand_ins(tools)
        calls = os.path.join(folder, "calls")
        shared = os.path.join(folder, "shared")
        dll = os.path.join("drive_c", "windows", "system32", "kernel32.dll")
        # Wine's own links, which a copy keeps as links.
        link = (os.path.join("dosdevices", "c:"), os.path.join("..", "drive_c"))
        layouts = [("", shared, False)] + ([
            (" on another file system than TMPDIR's", os.path.join(apart, "shared"), False),
            (" on a file system of its own", os.path.join(apart, "own"), True)] if apart else [])
        for _, prefix, _ in layouts:
            os.makedirs(os.path.join(prefix, os.path.dirname(dll)), exist_ok=True)
            os.makedirs(os.path.join(prefix, "dosdevices"))
            os.symlink(link[1], os.path.join(prefix, link[0]))
            for name, text in (("system.reg", "shared system\n"), ("user.reg", "shared user\n"),
                               (dll, "a DLL\n")):
                with open(os.path.join(prefix, name), "w", encoding="utf-8") as f:
                    f.write(text)
        os.environ.update(PATH=tools + os.pathsep + os.environ.get("PATH", ""),
                          CHARCODE_WINE_CALLS=calls)

        def made_in(prefix):
            with open(calls, encoding="utf-8") as f:
                return [line.rsplit(" in ", 1)[0] for line in f.read().splitlines()
                        if line.endswith(" in " + prefix)]

        def contents(prefix):
            found = {}
            for name in ("system.reg", "user.reg", dll):
                with open(os.path.join(prefix, name), encoding="utf-8") as f:
                    found[name] = f.read()
            found[link[0]] = os.readlink(os.path.join(prefix, link[0]))
            return found

        before = contents(shared)
        for where, prefix, across in layouts:
            os.environ[wine.SHARED] = prefix
            with wine.Wine.own_copy() as own:
                copied = contents(own.prefix)
                # What needs no copy is linked, where it can be, and the
                # registry never is.
                linked = [os.path.samefile(os.path.join(prefix, name),
                                           os.path.join(own.prefix, name))
                          for name in ("system.reg", "user.reg", dll)]
                # The server writes its registry in place.
                for name in ("system.reg", "user.reg"):
                    with open(os.path.join(own.prefix, name), "a", encoding="utf-8") as f:
                        f.write("a key of the check's own\n")
                check(f"a check's own copy of the shared prefix{where} is a folder of its own,"
                      " with the shared one's files and links, and its runs are made in it",
                      (own.prefix != prefix, copied, own.env["WINEPREFIX"]),
                      (True, before, own.prefix))
                check(f"a check's own copy of the shared prefix{where}: its files "
                      + ("copied, across file systems" if across else
                         "linked to the shared one's, on its file system") +
                      ", but for the registry, copied",
                      (os.stat(own.prefix).st_dev != os.stat(prefix).st_dev, linked),
                      (across, [False, False, not across]))
                own_prefix = own.prefix
            check(f"what a check's own copy of the shared prefix{where} writes in its registry"
                  " stays out of the shared prefix", contents(prefix), before)
            check(f"a check's own copy of the shared prefix{where} has a server of its own,"
                  " started and ended in it", made_in(own_prefix),
                  ["wineserver -p60", "wine wineboot", "wineserver -k", "wineserver -w"])
            if prefix != shared:
                shutil.rmtree(wine.copies(prefix))
        os.environ[wine.SHARED] = shared

        # A copy that cannot be made, for a file where its folder goes.
        shutil.rmtree(wine.copies(shared))
        with open(wine.copies(shared), "w", encoding="utf-8"):
            pass
        said, failed = io.StringIO(), len(checks.failures)
        stopped = None
        with contextlib.redirect_stdout(said):
            try:
                with wine.Wine.own_copy():
                    pass
            except checks.Abandoned as e:
                stopped = str(e)
        failures = checks.failures[failed:]
        del checks.failures[failed:]
        os.unlink(wine.copies(shared))
        if not check("a copy of the shared prefix that cannot be made fails its check, a FAIL"
                     " line that says why, and stops the mode",
                     (failures, f"\nFAIL {stopped}\n" in "\n" + said.getvalue(),
                      "File exists" in said.getvalue()), ([stopped], True, True)):
            print(said.getvalue(), end="")

        with wine.Wine.shared() as used:
            check("the shared prefix is used as it is", used.env["WINEPREFIX"], shared)
        check("no check starts or ends the shared prefix's server, or changes its files",
              (made_in(shared), contents(shared)), ([], before))

        del os.environ[wine.SHARED]
        with wine.Wine.shared() as fresh:
            fresh_prefix = fresh.prefix
            check("with no shared prefix named, a check sets up one of its own",
                  (fresh_prefix != shared, made_in(fresh_prefix)[:2]),
                  (True, ["wineserver -p60", "wine wineboot --init"]))
        check("a check's own prefix is ended and removed after it",
              (made_in(fresh_prefix)[-2:], os.path.exists(fresh_prefix)),
              (["wineserver -k", "wineserver -w"], False))

        # A run tried again as Wine's own hiccup is one that wrote nothing,
        # or hung, or where Wine told of its own crash, having written only
        # what was due; any other counts.
        due = (b"due", b"", 0)
        crashed = wine.WINE_CRASHED + b"page fault on read access, starting debugger...\n"
        table = [("wrote nothing and ended", (b"", b"", 0), True),
                 ("hung having written what was due", (b"du", b"", None), True),
                 ("hung having written what was not due", (b"x", b"", None), False),
                 ("ended having written what was not due", (b"dux", b"", 0), False),
                 ("ended with Wine's crash told, having written what was due", (b"due", crashed, 1),
                  True),
                 ("ended with Wine's crash told, having written what was not due",
                  (b"dux", crashed, 1), False),
                 ("ended with another word on stderr", (b"due", b"x\n", 1), False)]
        check("a run is tried again as Wine's hiccup when it " +
              ", or ".join(name for name, _, again in table if again) + "; not when it " +
              ", or ".join(name for name, _, again in table if not again),
              [wine.hiccup(got, due) for _, got, _ in table], [again for _, _, again in table])
        # A console session is tried again as Wine's hiccup when Wine ended
        # before the first prompt, or the screen shows only part of what was
        # due; the same prefix test ends a screen's wait at once when it
        # cannot become the rows wanted.
        prompt = render.PROMPT.decode()
        want = [prompt + "A", "'A' 65", prompt]
        table = [("Wine ended before the first prompt", (["err:"], False, True), True),
                 ("nothing drawn yet", ([""], True, False), True),
                 ("part of the first row", ([prompt[:10]], True, False), True),
                 ("the rows due, the last in part", (want[:2] + ["Write"], True, False), True),
                 ("every row wanted", (want, True, False), True),
                 ("a wrong character in the last row", ([prompt[:-2] + "? "], True, False),
                  False),
                 ("a wrong row before the last", ([prompt + "B", "'A"], True, True), False),
                 ("a row more than wanted", (want + [""], True, False), False)]
        check("a console's screen is taken as Wine's hiccup when " +
              ", or ".join(name for name, _, again in table if again) + "; not when " +
              ", or ".join(name for name, _, again in table if not again),
              [(wine.console_hiccup(rows, want, prompted, ended), could_become(rows, want))
               for _, (rows, prompted, ended), _ in table],
              [(again, again and name != "Wine ended before the first prompt")
               for name, _, again in table])
        retries = os.path.join(folder, "retries")
        env = dict(os.environ, **{wine.RETRIES: retries})
        tried = []
        for argv in (["true"], ["printf", "x"]):
            if os.path.exists(retries):
                os.unlink(retries)
            got = wine.retried(argv, b"", due, env)
            tried.append((got, os.path.getsize(retries) if os.path.exists(retries) else 0))
        check("a run that wrote nothing is tried once more, and counted; one that wrote what"
              " was not due is not", tried, [((b"", b"", 0), 1), ((b"x", b"", 0), 0)])


MODES = {"harness": harness, "wine-rules": wine_rules, "scratch": scratch, "verdict": verdict,
         "scratch-line": scratch_line, "leftover-tools": leftover_tools,
         "root-only": root_only, "tmpdir-left": tmpdir_left}
