"""What the build promises: a plain configure's defaults and flags, the
hardening of the programs it makes, and what a plain install puts where."""

import json
import os
import re
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

from harness import (TIMEOUT, answers_a, check, dynamic_symbols, need, optional,
                     plain_environment, require, step)
from wine import MINGW

# The Linux programs: the Debian package's, and the tarball's static one.
PROGRAMS = ("charcode", "charcode-static")


def configure(cmake, src, out, *options):
    """A configure with the project's defaults but `options`: its cache, and
    each program's compile command as a list of flags."""
    step([cmake, "-S", src, "-B", out, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *options],
         env=plain_environment())
    cache = read_cache(out)
    with open(os.path.join(out, "compile_commands.json"), encoding="utf-8") as f:
        commands = {program: c["command"].split() for c in json.load(f)
                    for program in PROGRAMS if f"/{program}.dir/" in c["command"]}
    return cache, commands


def read_cache(out):
    """A build folder's CMakeCache.txt, each entry's value by its name;
    empty where there is none."""
    cache = {}
    if os.path.isfile(os.path.join(out, "CMakeCache.txt")):
        with open(os.path.join(out, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition("=")
                cache[name.partition(":")[0]] = value
    return cache


def last(flags, *starts):
    """The last of `flags` that starts with one of `starts`: the one that
    counts."""
    return next((flag for flag in reversed(flags) if flag.startswith(starts)), None)


def build_flags(cmake, src):
    """a plain configure gives an optimized, hardened build, with no tests
    and no Python; CHARCODE_WERROR=ON adds -Werror"""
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
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                           env=plain_environment())
    said = " ".join((r.stdout + r.stderr).decode(errors="replace").split())
    check("a Windows configure with BUILD_TESTING=ON fails, saying the tests run on Linux",
          (r.returncode != 0, "run on Linux" in said), (True, True))


def multi_config_default(cmake, src):
    """a Ninja Multi-Config build with no --config builds Release; plain
    Ninja, a single-config generator, is configured as one: Release by
    default, and the build type it is given"""
    need("ninja")
    env = plain_environment()
    with tempfile.TemporaryDirectory() as out, ThreadPoolExecutor(2) as pool:
        plain = [pool.submit(plain_ninja, cmake, src, *options)
                 for options in ((), ("-DCMAKE_BUILD_TYPE=Debug",))]
        step([cmake, "-S", src, "-B", out, "-G", "Ninja Multi-Config"], env=env)
        step([cmake, "--build", out, "--target", "charcode"], env=env)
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
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                           env=plain_environment())
        cache = read_cache(out)
    return options, r.returncode, (r.stdout + r.stderr).decode(errors="replace"), cache


def stack_guarded(*programs):
    """main reads the stack guard in each program (x86-64), as code built
    with -fstack-protector-strong that has a buffer on its stack does"""
    need("objdump")
    for program in programs:
        code = step(["objdump", "-d", "--no-show-raw-insn", "--disassemble=main",
                     program]).decode()
        check(f"{os.path.relpath(program)}: main reads the stack guard at %fs:0x28",
              bool(re.search(r"%fs:0x28\b", code)), True)


def install(cmake, binary_dir, config):
    """a plain install puts the program and its manual page alone, and the
    program answers"""
    with tempfile.TemporaryDirectory() as prefix:
        step([cmake, "--install", binary_dir, "--config", config, "--prefix", prefix])
        installed = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                           for folder, _, names in os.walk(prefix) for name in names)
        check("it installs bin/charcode and share/man/man1/charcode.1, and nothing else",
              installed, ["bin/charcode", "share/man/man1/charcode.1"])
        answers_a("the installed program", [os.path.join(prefix, "bin", "charcode")])
        if not optional("man", "rendering the installed page"):
            return
        page = os.path.join(prefix, "share", "man", "man1", "charcode.1")
        r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                           env=dict(os.environ, MANWIDTH="80"), timeout=TIMEOUT)
        check("man -l renders it with status 0", r.returncode, 0)
        check("man -l renders it with no warning", r.stderr, b"")
        check("man -l shows its EXIT STATUS section", b"EXIT STATUS" in r.stdout, True)


def compile_command(binary_dir, program):
    """The flags that compiled `program`'s source, from its build's
    compile_commands.json, the compiler first."""
    target = os.path.basename(program)
    with open(os.path.join(binary_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = [c["command"].split() for c in json.load(f)
                    if f"/{target}.dir/" in c["command"]]
    require(f"{target}'s source is compiled once in {binary_dir}", len(commands), 1)
    return commands[0]


def built_as(kind, binary_dir, program):
    """the program that a test runs is the build that it names: KIND
    sanitized, unsigned-char or clang, proved from the program and the
    compile command that made it"""
    flags = compile_command(binary_dir, program)
    name = os.path.relpath(program)
    if kind == "sanitized":
        check(f"{name} is compiled with -fsanitize=address,undefined",
              last(flags, "-fsanitize="), "-fsanitize=address,undefined")
        symbols = dynamic_symbols(program)
        check(f"{name} calls AddressSanitizer's and UndefinedBehaviorSanitizer's runtimes",
              (any(s.startswith("__asan_") for s in symbols),
               any(s.startswith("__ubsan_handle_") for s in symbols)), (True, True))
    elif kind == "unsigned-char":
        check(f"{name} is compiled with plain char unsigned",
              last(flags, "-funsigned-char", "-fsigned-char"), "-funsigned-char")
    elif kind == "clang":
        check(f"{name} is compiled by clang++: {flags[0]}",
              os.path.basename(flags[0]).startswith("clang++"), True)
    else:
        require(f"{kind} is a kind of build that can be proved", False, True)


MODES = {
    "built-as": built_as,
    "build-flags": build_flags,
    "multi-config-default": multi_config_default,
    "stack-guard": stack_guarded,
    "install": install,
}
