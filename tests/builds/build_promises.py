"""What the build promises: a plain configure's defaults and flags, the
hardening of the programs it makes, and what a plain install puts where."""

import json
import os
import re
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

import tools
from binaries import MINGW
from binaries import disassembly
from build_record import last, read_cache
from cases import CASES
from checks import check, require
from doc_reader import set_up_line, test_line
from processes import check_a_is_65, driver_command, run, step
from stand_ins import stand_in
from tools import TEST_BASE, need, optional
from waits import A_TOOL, BUILDING

# The Linux programs: the Debian package's, and the tarball's static one.
PROGRAMS = ("charcode", "charcode-static")


def configure(cmake, src, out, *options):
    """A configure with the project's defaults but `options`: its cache, and
    each program's compile command as a list of flags."""
    step([cmake, "-S", src, "-B", out, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *options])
    cache = read_cache(out)
    with open(os.path.join(out, "compile_commands.json"), encoding="utf-8") as f:
        commands = {program: c["command"].split() for c in json.load(f)
                    for program in PROGRAMS if f"/{program}.dir/" in c["command"]}
    return cache, commands


def build_flags(cmake, src):
    """a plain configure gives an optimized, hardened build, with no tests
    and no Python; CHARCODE_WERROR=ON adds -Werror

    A plain configure: Release, no tests and no Python; in each program's
    compile command the stack protector, `_FORTIFY_SOURCE=2` and the format
    checks in force, and `-Werror` only with `CHARCODE_WERROR=ON`; a Windows
    configure with the tests on stops."""
    with tempfile.TemporaryDirectory() as plain, tempfile.TemporaryDirectory() as werror:
        with ThreadPoolExecutor(2) as pool:
            (cache, commands), (_, strict) = pool.map(
                lambda job: configure(cmake, src, *job),
                ((plain, ), (werror, "-DCHARCODE_WERROR=ON")))
        build_type = cache.get("CMAKE_BUILD_TYPE")
        check(f"the build type: {build_type!r}", build_type, "Release")
        check("BUILD_TESTING is off, and Python was not looked for",
              (cache.get("BUILD_TESTING"), [k for k in cache if k.startswith("Python")]),
              ("OFF", []))
        check("no test is registered", os.path.exists(os.path.join(plain, "tests")), False)
        require(f"both programs are compiled: {sorted(commands)}", sorted(commands),
                sorted(PROGRAMS))
        release = cache.get("CMAKE_CXX_FLAGS_RELEASE", "").split()
        require("the release flags are known", bool(release), True)
        for program, flags in sorted(commands.items()):
            check(f"{program} is compiled with the release flags {' '.join(release)}",
                  [flag for flag in release if flag not in flags], [])
            # As Debian's blhc reads a build log: the last of each kind of
            # flag is the one in force.
            check(f"{program}: the stack protector in force",
                  last(flags, "-fstack-protector", "-fno-stack-protector"),
                  "-fstack-protector-strong")
            check(f"{program}: _FORTIFY_SOURCE in force",
                  last(flags, "-D_FORTIFY_SOURCE", "-U_FORTIFY_SOURCE"), "-D_FORTIFY_SOURCE=2")
            check(f"{program}: format checks", [f for f in ("-Wformat", "-Werror=format-security")
                                                if f not in flags], [])
            check(f"{program}: no -Werror by default", "-Werror" in flags, False)
            check(f"{program}: -Werror with CHARCODE_WERROR=ON", "-Werror" in strict[program],
                  True)
    if optional(MINGW, "a Windows configure with the tests on"):
        windows_without_tests(cmake, src)


def windows_without_tests(cmake, src):
    """The tests run on Linux, not on Windows: a Windows build asked for
    them says so, and stops."""
    with tempfile.TemporaryDirectory() as out:
        r = subprocess.run([cmake, "-S", src, "-B", out, "-DBUILD_TESTING=ON",
                            "-DCMAKE_TOOLCHAIN_FILE=" +
                            os.path.abspath(os.path.join(src, "cmake", "mingw-w64-x86_64.cmake"))],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=A_TOOL)
    said = " ".join((r.stdout + r.stderr).decode(errors="replace").split())
    check("a Windows configure with BUILD_TESTING=ON fails, saying the tests run on Linux",
          (r.returncode != 0, "run on Linux" in said), (True, True))


def multi_config_default(cmake, src):
    """a Ninja Multi-Config build with no --config builds Release; plain
    Ninja, a single-config generator, configures and generates as one:
    Release by default, Debug when given `-DCMAKE_BUILD_TYPE=Debug`, and no
    default configuration"""
    need("ninja")
    with tempfile.TemporaryDirectory() as out, ThreadPoolExecutor(2) as pool:
        plain = [pool.submit(plain_ninja, cmake, src, *options)
                 for options in ((), ("-DCMAKE_BUILD_TYPE=Debug",))]
        step([cmake, "-S", src, "-B", out, "-G", "Ninja Multi-Config"])
        step([cmake, "--build", out, "--target", "charcode"])
        made = [config for config in ("Debug", "Release", "RelWithDebInfo", "MinSizeRel")
                if os.path.isfile(os.path.join(out, config, "charcode"))]
        check(f"cmake --build with no --config builds {made}", made, ["Release"])
        for (options, status, said, cache), want in zip((job.result() for job in plain),
                                                        ("Release", "Debug")):
            name = f"plain Ninja, {' '.join(options) or 'no build type'}"
            if not check(f"{name}: configured and generated, status {status}", status, 0):
                print(said)
            check(f"{name}: the build type is {want}, and no default configuration is set",
                  (cache.get("CMAKE_BUILD_TYPE"), "CMAKE_DEFAULT_BUILD_TYPE" in cache),
                  (want, False))


def plain_ninja(cmake, src, *options):
    """A configure with plain Ninja and `options`: (options, its status, what
    it said, its cache)."""
    with tempfile.TemporaryDirectory() as out:
        r = subprocess.run([cmake, "-S", src, "-B", out, "-G", "Ninja", *options],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=A_TOOL)
        cache = read_cache(out)
    return options, r.returncode, (r.stdout + r.stderr).decode(errors="replace"), cache


# The tests of the builds that they name, which prove each program from
# its configuration's own compile command.
NAMED_BUILDS = "^(pipe|ends)-(unsigned-char|sanitized)$"


def multi_config_tests(cmake, ctest, src):
    """the tests of the builds they name pass under Ninja Multi-Config, in
    Release and in Debug alike: each proves its program from the compile
    command of the configuration tested

    A Ninja Multi-Config build with the tests on: `ctest -C Release` and
    `ctest -C Debug` pass the tests of the named builds;
    `pipe-unsigned-char`'s test pointed at the plain program, the Debug
    build while Release is tested, the sanitized build or a copy of its
    program outside the build stops at its proof, running no case."""
    need("ninja")
    with tempfile.TemporaryDirectory() as out, tempfile.TemporaryDirectory() as other:
        step([cmake, "-S", src, "-B", out, "-G", "Ninja Multi-Config", "-DBUILD_TESTING=ON"])
        # The sanitized build is there only where the compiler links it.
        sanitized = read_cache(out).get("CHARCODE_HAVE_SANITIZERS") == "1"
        targets = ["charcode-unsigned-char"] + ["charcode-sanitized"] * sanitized
        for config in ("Release", "Debug"):
            step([cmake, "--build", out, "--config", config, "--target", *targets])
            r = subprocess.run([ctest, "--test-dir", out, "-C", config, "-R", NAMED_BUILDS,
                                "-j", "2", "--output-on-failure", "--no-tests=error"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=BUILDING)
            said = r.stdout.decode(errors="replace")
            ran = re.findall(r"Test +#\d+: (\S+) \.", said)
            if r.returncode != 0:
                print(said)
            check(f"ctest -C {config} passes the tests of the named builds: {sorted(ran)}",
                  (r.returncode, len(ran)), (0, 3 if sanitized else 1))
        # Pointed at another program than the build it names, such a test
        # runs no case: the plain program, the build of another
        # configuration, another named build, a program outside the build.
        step([cmake, "--build", out, "--config", "Release", "--target", "charcode"])
        elsewhere = os.path.join(other, "Release")
        os.makedirs(elsewhere)
        shutil.copy(os.path.join(out, "tests", "Release", "charcode-unsigned-char"), elsewhere)
        wrong = {"the plain program": os.path.join(out, "Release", "charcode"),
                 "the Debug build": os.path.join(out, "tests", "Debug", "charcode-unsigned-char"),
                 "a copy outside the build": os.path.join(elsewhere, "charcode-unsigned-char")}
        if sanitized:
            wrong["the sanitized build"] = os.path.join(out, "tests", "Release",
                                                        "charcode-sanitized")
        for what, program in wrong.items():
            r = subprocess.run(driver_command(30, "on-build", "unsigned-char", out, "Release",
                                              "pipe", program), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=A_TOOL)
            check(f"pipe-unsigned-char's test of Release on {what}: status 1, no case run",
                  (r.returncode, f"\nok {CASES[0][0]}\n" in "\n" + r.stdout.decode()),
                  (1, False))


def stack_guard(*programs):
    """main reads the stack guard in each program (x86-64), as code built
    with -fstack-protector-strong that has a buffer on its stack does

    The programs: the Debian package's and the tarball's static one."""
    for program in programs:
        code = disassembly(program, "main")
        check(f"{os.path.relpath(program)}: main reads the stack guard at %fs:0x28",
              bool(re.search(r"%fs:0x28\b", code)), True)


def install(cmake, binary_dir, config):
    """a plain install puts the program and its manual page alone, and the
    program answers

    `cmake --install` into a temporary folder installs the program and its
    page and nothing else; the program answers, `man -l` renders the page."""
    with tempfile.TemporaryDirectory() as prefix:
        step([cmake, "--install", binary_dir, "--config", config, "--prefix", prefix])
        installed = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                           for folder, _, names in os.walk(prefix) for name in names)
        check("it installs bin/charcode and share/man/man1/charcode.1, and nothing else",
              installed, ["bin/charcode", "share/man/man1/charcode.1"])
        check_a_is_65("the installed program", [os.path.join(prefix, "bin", "charcode")])
        if not optional("man", "rendering the installed page"):
            return
        page = os.path.join(prefix, "share", "man", "man1", "charcode.1")
        r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                           env=dict(os.environ, MANWIDTH="80"), timeout=A_TOOL)
        check("man -l renders it with status 0", r.returncode, 0)
        check("man -l renders it with no warning", r.stderr, b"")
        check("man -l shows its EXIT STATUS section", b"EXIT STATUS" in r.stdout, True)


def missing():
    """names the tools that the tests run and this machine lacks, each with
    the Debian package that brings it, and the one line that installs them
    all: the test configure's summary"""
    lacking = tools.lacking()
    if not lacking:
        print("Every tool that the tests run is here.")
        return
    print("Missing here, so the tests that need them will be skipped:")
    for tool in tools.missing(lacking):
        print("  " + tool)
    print(tools.install_line(lacking))


# CTest's log of its run, in the folder it tests: LastTest.log, written as
# LastTest.log.tmp until the run ends, after its post-test command.  A ctest
# started in that folder meanwhile, even to list the tests, takes it away.
RUN_LOGGED = os.path.join("Testing", "Temporary", "LastTest.log.tmp")
# Where a test's output stands in the log, and how it ended.
LOGGED = re.compile(r"^\d+/\d+ Test: (.*)\n(?:.*\n)*?Output:\n-+\n((?:.*\n)*?)<end of output>\n",
                    re.M)


def skipped_in(log):
    """The tests that a CTest log shows skipped, by name, each with its
    output's last line, the driver's `skipped: WHY`, under CI as well, where
    such a test fails."""
    last = {name: (out.strip().split("\n") or [""])[-1] for name, out in LOGGED.findall(log)}
    return {name: line for name, line in last.items() if line.startswith("skipped: ")}


def skips(binary_dir):
    """says, at the end of a CTest run in which tests were skipped, how
    many, and gives the line that installs the tools missing here: the
    test line's last words; fails the run when its log is gone, and when a
    test of it failed, by its output, or under CI was skipped, whatever
    status CTest took for a skip"""
    try:
        with open(os.path.join(binary_dir, RUN_LOGGED), encoding="utf-8", errors="replace") as f:
            log = f.read()
    except FileNotFoundError:
        raise SystemExit(f"CTest's log of this run, {RUN_LOGGED}, is gone: a test ran ctest in"
                         " the build folder, which rewrites it") from None
    skipped, failed = skipped_in(log), failed_in(log)
    if failed:
        print(f"Failed, by their output: {', '.join(failed)}.")
    if skipped:
        said_skips(skipped)
    if failed or (skipped and tools.under_ci()):
        raise SystemExit(1)


def failed_in(log):
    """The tests, by name, that a CTest log shows failing by their output: a
    line of it is a driver's `FAIL ...`."""
    return [name for name, out in LOGGED.findall(log)
            if any(line.startswith("FAIL") for line in out.split("\n"))]


def said_skips(skipped):
    """How many tests were skipped (`skipped`, by name, each with its last
    line), what they passed before, and how to install what they lack."""
    n = len(skipped)
    were = f"{n} tests were skipped" if n > 1 else "1 test was skipped"
    if tools.under_ci():
        were += ", which under CI is a failure"
    passed = {test: int(after[1]) if after else 0 for test, after in
              ((test, tools.AFTER.search(line)) for test, line in sorted(skipped.items()))}
    nothing = [test for test, count in passed.items() if not count]
    told = [f"{in_words(nothing)} checked nothing"] if nothing else []
    told += [f"{test} passed {count} checks before its skip"
             for test, count in passed.items() if count]
    print(f"{were}: {'; '.join(told)}.", end=" ")
    root = [test for test, line in sorted(skipped.items()) if tools.FOR_ROOT in line]
    if root:
        print(f"{len(root)} of them {'needs' if len(root) == 1 else 'need'} root: sudo ctest"
              f" --test-dir build -R '^({'|'.join(root)})$' runs"
              f" {'it' if len(root) == 1 else 'them'}.", end=" ")
    lacking = tools.lacking()
    if lacking:
        print("python3 tests/run.py 30 missing lists the tools missing here.")
        print(tools.install_line(lacking))
    else:
        print("Every tool that the tests run is here: ctest -R NAME -V shows why a test was"
              " skipped.")


def in_words(names):
    """Names as a sentence lists them: "a", "a and b", "a, b and c"."""
    return ", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 else names[0]


def hidden_path(hidden, folder):
    """A PATH of one folder that holds a link to every command on PATH but
    the `hidden` ones, as a machine without them has."""
    for where in os.environ.get("PATH", "").split(os.pathsep):
        if os.path.isdir(where):
            for name in os.listdir(where):
                link = os.path.join(folder, name)
                if name not in hidden and not os.path.lexists(link):
                    os.symlink(os.path.join(os.path.abspath(where), name), link)
    return folder


# Tests of the test line's ctest on a machine without some tools: a set-up
# whose test is skipped with it, a test skipped, and one that passes.
SKIPPING = "^(clang|pipe-clang|cppcheck|versions)$"
PASSING = "^versions$"
# What the end of a run in which tests were skipped says first: how many.
SKIPPED = re.compile(r"(\d+) tests? (?:was|were) skipped(, which under CI is a failure)?: ")


def prerequisites(cmake, ctest, src):
    """a test configure on a machine that lacks some of the tools names each
    of them, with its Debian package, and one apt-get line that installs
    exactly those, and the test line's ctest ends with the same

    On a PATH where half the tools of `PACKAGES`, clang++ and cppcheck among
    them, are hidden, the configure ends with a summary that names each tool
    missing with its Debian package, and one `apt-get install` line of
    exactly their packages; there the README's test line's ctest, on a few
    tests (a set-up skipped, with the test that needs it, a test skipped,
    one that passes), ends with the count of tests skipped, as CTest lists
    them, and that same line, and under `CI=true` fails and ends with the
    count of those failed for a skip and the line; on a test that passes it
    ends as CTest ends it, saying nothing more; with every tool there, the
    end says so, counting the tests skipped from CTest's log of the run;
    the README's set-up line for the tests
    installs CMake, g++ and Python 3."""
    hidden = sorted(set(sorted(tools.PACKAGES)[::2]) | {"clang++", "cppcheck"})
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as out:
        path = hidden_path(hidden, folder)
        env = dict(os.environ, PATH=path)
        env.pop("CI", None)
        said = step([cmake, "-S", src, "-B", out, "-DBUILD_TESTING=ON"],
                    env=env).decode(errors="replace")
        lacking = [tool for tool in sorted(tools.PACKAGES)
                   if shutil.which(tool, path=path) is None]
        check(f"with {', '.join(hidden)} hidden, the configure names each tool missing, with"
              " its package", re.findall(r"^-- +(\S+) \(install (\S+)\)$", said, flags=re.M),
              [(tool, tools.PACKAGES[tool]) for tool in lacking])
        install = re.findall(rf"^-- ({re.escape(tools.INSTALL_THEM)}.*)$", said, flags=re.M)
        check("and one line that installs them all",
              [line[len(tools.INSTALL_THEM):].split() for line in install],
              [sorted({tools.PACKAGES[tool] for tool in lacking})])
        # The test line's ctest, on a few tests.
        line = next(c for c in test_line(os.path.join(src, "README.md")) if c[0] == "ctest")
        argv = [ctest] + [out if w == "build" else w for w in line[1:]]
        for ci in ({}, {"CI": "true"}):
            run_ends(argv + ["-R", SKIPPING], dict(env, **ci), install[:1])
        run_ends(argv + ["-R", PASSING], env, None)
    nothing_missing()
    setup = set_up_line(os.path.join(src, "README.md"))
    check("the README's set-up line for the tests installs " + " ".join(TEST_BASE),
          sorted(set(TEST_BASE) - set(setup)) if setup is not None else "no set-up line", [])


def run_ends(argv, env, install):
    """ctest's run, as the test line runs it, ends with the count of the
    tests it skipped (which, under CI, fail) and the configure's install
    line, `install`; or, where `install` is None, with CTest's own last
    line."""
    ci = "CI" in env
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=A_TOOL)
    said = r.stdout.decode(errors="replace")
    last = said.rstrip("\n").split("\n")[-2:]
    name = f"{'CI=true ' if ci else ''}ctest {' '.join(argv[-2:])}"
    if install is None:
        check(f"{name}: passes, and ends with CTest's own last line",
              (r.returncode, last[-1].startswith("Total Test time")), (0, True))
        return
    skipped = re.findall(rf"^\s+\d+ - \S+ \(({'Failed' if ci else 'Skipped'})\)$", said,
                         flags=re.M)
    require(f"{name}: some tests are skipped", bool(skipped), True)
    told = SKIPPED.match(last[0])
    if not check(f"{name}: {'fails' if ci else 'passes'}, and ends with the count of tests"
                 f" skipped, {len(skipped)}, and the configure's install line",
                 (r.returncode != 0, told and (int(told[1]), bool(told[2])), last[1:]),
                 (ci, (len(skipped), ci), install)):
        print(said + r.stderr.decode(errors="replace"))


def logged(name, n, out, ended):
    """A test's entry in CTest's log, as CTest 3.25 writes it."""
    return (f"{n}/4 Testing: {name}\n{n}/4 Test: {name}\nCommand: \"/bin/true\"\n"
            f"Directory: /\n\"{name}\" start time: Jan 04 07:39 UTC\nOutput:\n{'-' * 58}\n"
            f"{out}<end of output>\nTest time =   0.00 sec\n{'-' * 58}\nTest {ended}.\n"
            f"\"{name}\" end time: Jan 04 07:39 UTC\n{'-' * 58}\n\n")


# A run's log: a test skipped, one that passed though a line of its output
# says skipped, one skipped under CI, where it failed, and one skipped for
# want of root after some checks passed.
RUN_LOG = "Start testing: Jan 04 07:39 UTC\n" + "".join([
    logged("a", 1, "ok x\nskipped: missing x (install y)\n", "Passed"),
    logged("b", 2, "skipped: missing x (install y)\nok y\n", "Passed"),
    logged("d", 4, "ok x\nskipped: mounts: it needs root; sudo ctest --test-dir build -R '^d$'"
           " runs it as root (after 70 checks passed)\n", "Passed"),
    logged("c", 3, "skipped: missing x (install y), for z\n", "Failed")])


def nothing_missing():
    """Where every tool is there, the end of a run with tests skipped says
    so; the tests skipped are those whose output in CTest's log of the run
    going on (LastTest.log.tmp, not the last run's LastTest.log) ends with
    the driver's skipped line; without that log, the end fails."""
    with tempfile.TemporaryDirectory() as folder:
        for tool in tools.PACKAGES:
            stand_in(folder, tool, "#!/bin/sh\n")
        logs = os.path.join(folder, "build", "Testing", "Temporary")
        os.makedirs(logs)
        for name, log in (("LastTest.log.tmp", RUN_LOG),
                          ("LastTest.log", RUN_LOG.replace("ok y", "skipped: y"))):
            with open(os.path.join(logs, name), "w", encoding="utf-8") as f:
                f.write(log)
        # Not under CI, whoever runs this, for the words said then.
        env = {name: value for name, value in os.environ.items() if name != "CI"}
        out, err, status = run(driver_command(30, "skips", os.path.dirname(os.path.dirname(logs))),
                               None, wait=A_TOOL, env=dict(env, PATH=folder),
                               stdin=subprocess.DEVNULL)
        check("with every tool there, the skips in the log of the run going on are told so,"
              " with the checks each passed first and the line that runs the one that needs"
              " root", (out.decode(), err, status),
              ("3 tests were skipped: a and c checked nothing; d passed 70 checks before its"
               " skip. 1 of them needs root: sudo ctest --test-dir build -R '^(d)$' runs it."
               " Every tool that the tests run is"
               " here: ctest -R NAME -V shows why a test was skipped.\n", b"", 0))
        os.unlink(os.path.join(logs, "LastTest.log.tmp"))
        out, err, status = run(driver_command(30, "skips", os.path.dirname(os.path.dirname(logs))),
                               None, wait=A_TOOL, env=dict(env, PATH=folder),
                               stdin=subprocess.DEVNULL)
        check("with the log of the run gone, as a ctest in the build folder leaves it, the end"
              " of the run fails, saying so", (out, b"is gone: a test ran ctest" in err, status),
              (b"", True, 1))


MODES = {
    "build-flags": build_flags,
    "multi-config-default": multi_config_default,
    "multi-config-tests": multi_config_tests,
    "stack-guard": stack_guard,
    "install": install,
    "missing": missing,
    "skips": skips,
    "prerequisites": prerequisites,
}
