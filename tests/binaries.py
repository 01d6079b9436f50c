"""Readers of a program's binary: its dynamic symbols, the loader and
shared libraries that a Linux program names, and the DLLs that a Windows
program imports, with the mingw tools that build and read one, and the
rule of what charcode.exe may import."""

import os
import re

from checks import check
from processes import step
from tools import need

# What a Windows build needs, and reads its imports with.
MINGW = "x86_64-w64-mingw32-g++"
OBJDUMP = "x86_64-w64-mingw32-objdump"


def dynamic_symbols(program):
    """The names in a program's dynamic symbol table, without versions."""
    need("readelf")
    shown = step(["readelf", "--dyn-syms", "--wide", program]).decode()
    rows = [line.split() for line in shown.splitlines()]
    # Each symbol's row: its number and a colon, then the value, size,
    # type, binding, visibility, section and name.
    return {row[7].split("@")[0] for row in rows
            if len(row) >= 8 and row[0].rstrip(":").isdigit()}


def headers(program):
    """A program's program headers and dynamic section, as readelf shows
    them, and from them (the dynamic loader it names, the shared libraries
    it needs), each a list."""
    need("readelf")
    shown = step(["readelf", "--wide", "-d", "-l", program]).decode()
    return shown, (re.findall(r"Requesting program interpreter: (.*)\]", shown),
                   re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", shown))



def imported_dlls(exe):
    """The DLLs that a Windows program imports, by name, sorted."""
    need(OBJDUMP)
    dump = step([OBJDUMP, "-p", exe]).decode()
    return sorted(line.split(":", 1)[1].strip() for line in dump.splitlines()
                  if line.strip().startswith("DLL Name:"))


# What charcode.exe imports on each C runtime, KERNEL32.dll aside, and
# nothing else.  The Universal C Runtime comes as a set of api-ms-win-crt-*
# DLLs, which one build may import more of than another; msvcrt.dll is one
# DLL.
RUNTIMES = {"msvcrt": "msvcrt.dll", "ucrt": "api-ms-win-crt-*"}


def runtime_imports(name, exe, runtime):
    """Checks that charcode.exe imports KERNEL32.dll and the C runtime
    `runtime` (one of RUNTIMES) alone."""
    dlls = imported_dlls(exe) if os.path.isfile(exe) else []
    found = sorted({RUNTIMES["ucrt"] if d.startswith("api-ms-win-crt-") else d for d in dlls})
    return check(f"{name} imports KERNEL32.dll and {RUNTIMES[runtime]} alone: {dlls}", found,
                 ["KERNEL32.dll", RUNTIMES[runtime]])
