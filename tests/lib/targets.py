"""The Linux targets that charcode is cross-built for, and the check that a
program is one for a target, by its ELF header."""

from binaries import elf_header
from checks import check

# A target: its toolchain file, the compiler and emulator it needs, its
# ELF class (1: 32-bit, 2: 64-bit), byte order (1: little, 2: big) and
# machine number, and whether its program is linked static.
TARGETS = {
    "aarch64": ("aarch64-linux-gnu.cmake", "aarch64-linux-gnu-g++", "qemu-aarch64", 2, 1, 183,
                False),
    "i686": ("i686-linux-gnu.cmake", "i686-linux-gnu-g++", "qemu-i386", 1, 1, 3, True),
    "s390x": ("s390x-linux-gnu.cmake", "s390x-linux-gnu-g++", "qemu-s390x", 2, 2, 22, True),
}


def built_for(name, program, what=None):
    """The program is one for the target `name`, by its ELF header; `what`
    names it in the check."""
    _, _, _, elf_class, order, machine, _ = TARGETS[name]
    what = what or f"{name}: the program"
    check(f"{what} is an ELF file of class {elf_class}, byte order {order}, machine {machine}",
          elf_header(program), (b"\x7fELF", bytes([elf_class]), bytes([order]), machine))
