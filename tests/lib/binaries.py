"""Readers of a program's binary: its dynamic symbols, the loader and
shared libraries that a Linux program names, its ELF header, the DLLs that
a Windows program imports, with the mingw tools that build and read one,
and the rule of what charcode.exe may import, its version resource, and
the first bytes that tell a file's kind."""

import os
import re
import struct

from checks import check, require
from processes import step
from tools import need

# What a Windows build needs, and reads its imports with.
MINGW = "x86_64-w64-mingw32-g++"
OBJDUMP = "x86_64-w64-mingw32-objdump"
# What charcode.exe imports on each C runtime, KERNEL32.dll aside, and
# nothing else.  The Universal C Runtime comes as a set of api-ms-win-crt-*
# DLLs, which one build may import more of than another; msvcrt.dll is one
# DLL.
RUNTIMES = {"msvcrt": "msvcrt.dll", "ucrt": "api-ms-win-crt-*"}
# The first bytes of a file of each kind: a Windows program (DOS's header)
# and an MSI, which is a compound file.
MAGIC = {"Windows program": b"MZ", "MSI": bytes.fromhex("d0cf11e0a1b11ae1")}


def first_bytes(path, n):
    """The first `n` bytes of a file; none when there is no such file."""
    if not os.path.isfile(path):
        return b""
    with open(path, "rb") as f:
        return f.read(n)


def head(path, kind):
    """A file's first bytes, as many as the magic of `kind` (a key of
    MAGIC), to be compared with it."""
    return first_bytes(path, len(MAGIC[kind]))


def elf_header(program):
    """A program's ELF header: its magic, class (1: 32-bit, 2: 64-bit),
    byte order (1: little, 2: big) and machine number; what there is of
    them, for a file that is no ELF program."""
    header = first_bytes(program, 20)
    order = "big" if header[5:6] == b"\x02" else "little"
    return (header[:4], header[4:5], header[5:6], int.from_bytes(header[18:20], order))


def disassembly(program, function):
    """A function's code in a program of this machine's, as objdump
    disassembles it."""
    need("objdump")
    return step(["objdump", "-d", "--no-show-raw-insn", f"--disassemble={function}",
                 program]).decode()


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


# The resource type of a version resource, and the signature of its fixed
# part, VS_FIXEDFILEINFO.
RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


def version_resource(exe, data):
    """A Windows program's version resource, read from its resource
    section (the program's bytes, `exe` its name): its strings by name, and
    "fixed FileVersion" and "fixed ProductVersion" as four numbers with
    dots."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    require(f"{exe} is a PE file", data[header:header + 4], b"PE\0\0")
    sections, optional_size = struct.unpack_from("<H", data, header + 6)[0], \
        struct.unpack_from("<H", data, header + 20)[0]
    optional = header + 24
    # PE32+ (64-bit): the data directories start 112 bytes in; the
    # resources' is the third.
    require(f"{exe} is a 64-bit program", struct.unpack_from("<H", data, optional)[0], 0x20B)
    rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
    require(f"{exe} has resources", rva != 0, True)
    table = [struct.unpack_from("<IIII", data, optional + optional_size + 40 * i + 8)
             for i in range(sections)]

    def at(address):
        """The file offset of a relative virtual address."""
        for size, start, raw_size, raw in table:
            if start <= address < start + max(size, raw_size):
                return address - start + raw
        raise SystemExit(f"FAIL {exe}: address {address:#x} is in no section")

    root = at(rva)

    def entries(directory):
        """A resource directory's entries, as (id or name offset, target)."""
        named, ids = struct.unpack_from("<HH", data, directory + 12)
        return [struct.unpack_from("<II", data, directory + 16 + 8 * i)
                for i in range(named + ids)]

    versions = [target for ident, target in entries(root) if ident == RT_VERSION]
    require(f"{exe} has a version resource", len(versions), 1)
    # Type, then name, then language: the first of each, down to the data.
    target = versions[0]
    while target & 0x80000000:
        target = entries(root + (target & 0x7FFFFFFF))[0][1]
    data_rva, size = struct.unpack_from("<II", data, root + target)
    blob = data[at(data_rva):at(data_rva) + size]
    found = {}
    walk(blob, 0, len(blob), found)
    return found


def walk(blob, start, end, found):
    """The blocks of a version resource between start and end, each a
    length, a value's length, a type (1: text), a UTF-16 key, and its value
    and children, each on a 4-byte boundary."""
    while start + 6 <= end:
        length, value_length, text = struct.unpack_from("<HHH", blob, start)
        if length == 0:
            return
        key_end = start + 6
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[start + 6:key_end].decode("utf-16-le")
        value = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if text else value_length
        if key == "VS_VERSION_INFO" and value_size >= 52:
            signature, _, file_ms, file_ls, product_ms, product_ls = \
                struct.unpack_from("<6I", blob, value)
            if signature == FIXED_SIGNATURE:
                for what, ms, ls in (("FileVersion", file_ms, file_ls),
                                     ("ProductVersion", product_ms, product_ls)):
                    found["fixed " + what] = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        elif text and value_size:
            found[key] = blob[value:value + value_size].decode("utf-16-le").rstrip("\0")
        children = (value + value_size + 3) & ~3
        walk(blob, children, start + length, found)
        start = (start + length + 3) & ~3


def runtime_imports(name, exe, runtime):
    """Checks that charcode.exe imports KERNEL32.dll and the C runtime
    `runtime` (one of RUNTIMES) alone."""
    dlls = imported_dlls(exe) if os.path.isfile(exe) else []
    found = sorted({RUNTIMES["ucrt"] if d.startswith("api-ms-win-crt-") else d for d in dlls})
    return check(f"{name} imports KERNEL32.dll and {RUNTIMES[runtime]} alone: {dlls}", found,
                 ["KERNEL32.dll", RUNTIMES[runtime]])
