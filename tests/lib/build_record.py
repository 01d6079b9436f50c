"""A build's own record of itself, its CMake cache and its compile
commands, and from them the proof that a program is the build that a test
names."""

import json
import os

from binaries import dynamic_symbols
from checks import check, require


def read_cache(out):
    """A build folder's CMakeCache.txt, each entry's value by its name;
    empty where there is none."""
    cache = {}
    path = os.path.join(out, "CMakeCache.txt")
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition("=")
                cache[name.partition(":")[0]] = value
    return cache


def last(flags, *starts):
    """The last of `flags` that starts with one of `starts`: the one that
    counts."""
    return next((flag for flag in reversed(flags) if flag.startswith(starts)), None)


def object_of(flags):
    """The object file that a compile command makes."""
    return flags[flags.index("-o") + 1] if "-o" in flags else ""


def compile_command(binary_dir, config, program):
    """The flags that compiled `program`'s source in the configuration
    `config`, from its build's compile_commands.json, the compiler first.
    A multi-config build compiles it once for each configuration, each
    object in a folder of that configuration's name."""
    target = os.path.basename(program)
    folder = os.path.relpath(os.path.abspath(program), os.path.abspath(binary_dir))
    require(f"{program} is a program of the build in {binary_dir}",
            not folder.startswith(".."), True)
    with open(os.path.join(binary_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = [c["command"].split() for c in json.load(f)]
    made = [flags for flags in commands if f"/{target}.dir/" in object_of(flags)]
    if len(made) > 1:
        made = [flags for flags in made if f"/{target}.dir/{config}/" in object_of(flags)]
        require(f"{program} is in the folder of {config}, a multi-config build's",
                config in folder.split(os.sep)[:-1], True)
    require(f"{target}'s source is compiled once for {config} in {binary_dir}", len(made), 1)
    return made[0]


# The kinds of build that built_as() can prove.
KINDS = ("sanitized", "unsigned-char", "clang")


def built_as(kind, binary_dir, config, program):
    """The program is the build that a test names: KIND sanitized,
    unsigned-char or clang, of the configuration CONFIG, proved from the
    program and the compile command that made it."""
    flags = compile_command(binary_dir, config, program)
    name = os.path.relpath(program)
    config_flags = read_cache(binary_dir).get(f"CMAKE_CXX_FLAGS_{config.upper()}", "").split()
    check(f"{name} is compiled with {config}'s flags {' '.join(config_flags)}",
          [flag for flag in config_flags if flag not in flags], [])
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
