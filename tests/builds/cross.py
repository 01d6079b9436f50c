"""charcode cross-built for other Linux targets, each checked by its own
build's tests under qemu-user: 64-bit ARM, where plain char is unsigned;
32-bit x86; and IBM Z, big-endian with plain char unsigned."""

import os
import subprocess
import sys

from binaries import headers
from checks import check
from processes import configure_and_build, step
from release import file_names
from targets import TARGETS, built_for
from tools import need
from waits import BUILDING, SCALE

# The cross build's own tests run beside the outer suite's: a share of the
# CPUs that this process may use, so that a small machine is not swamped.
JOBS = max(1, min(4, len(os.sched_getaffinity(0)) // 2))


def cross_build(name, cmake, ctest, cpack, src, binary_dir, version):
    """Cross-builds for the Linux target `name`, runs that build's tests
    under qemu-user, and packages it: the tarball alone."""
    toolchain, compiler, emulator, _, _, _, static = TARGETS[name]
    need(compiler, emulator, "readelf")
    out = os.path.join(binary_dir, name)
    configure_and_build(cmake, src, out, "-DCMAKE_TOOLCHAIN_FILE=" +
                        os.path.join(src, "cmake", toolchain), "-DBUILD_TESTING=ON",
                        "-DCHARCODE_WERROR=ON", "-DPython3_EXECUTABLE=" + sys.executable,
                        f"-DCHARCODE_TIME_SCALE={SCALE}")
    built_for(name, os.path.join(out, "charcode"))
    # A dynamic program would still run here, through the host's loader or
    # qemu's -L root: only its headers tell.
    _, linked = headers(os.path.join(out, "charcode"))
    if static:
        check(f"{name}: the program is static: no loader, no shared library", linked, ([], []))
    else:
        check(f"{name}: the program is dynamic, with a loader and the C library",
              (bool(linked[0]), "libc.so.6" in linked[1]), (True, True))
    r = subprocess.run([ctest, "--test-dir", out, "-j", str(JOBS), "--output-on-failure",
                        "--no-tests=error"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=BUILDING)
    sys.stdout.write(r.stdout.decode(errors="replace"))
    check(f"{name}: its own tests pass under {emulator}", r.returncode, 0)
    # A Debian package's dependencies would be computed against this
    # machine's libraries.  What an earlier run made goes first.
    def packed():
        return sorted(n for n in os.listdir(out) if n.endswith((".deb", ".tar.gz", ".zip")))

    for old in packed():
        os.unlink(os.path.join(out, old))
    said = step([cpack], cwd=out).decode()
    if not check(f"{name}: cpack makes the tarball alone", packed(),
                 [file_names(version, machine=name)["tarball"]]):
        print(said)


def aarch64(cmake, ctest, cpack, src, binary_dir, version):
    """cross-builds for 64-bit ARM Linux, where plain char is unsigned, and
    checks that build

    Runs that build's own `pipe`, `lockstep`, `ends` and `random` under
    qemu-user, with a share of the CPUs, and packages it: its `cpack` makes
    the tarball alone; its program's ELF header is dynamic."""
    cross_build("aarch64", cmake, ctest, cpack, src, binary_dir, version)


def i686(cmake, ctest, cpack, src, binary_dir, version):
    """cross-builds for 32-bit x86 Linux, and checks that build

    Runs that build's own `pipe`, `lockstep`, `ends` and `random` under
    qemu-user, with a share of the CPUs, and packages it: its `cpack` makes
    the tarball alone; its program's ELF header is static (no loader, no
    shared library)."""
    cross_build("i686", cmake, ctest, cpack, src, binary_dir, version)


def s390x(cmake, ctest, cpack, src, binary_dir, version):
    """cross-builds for IBM Z Linux, big-endian with plain char unsigned,
    and checks that build

    Runs that build's own `pipe`, `lockstep`, `ends` and `random` under
    qemu-user, with a share of the CPUs, and packages it: its `cpack` makes
    the tarball alone; its program's ELF header is static (no loader, no
    shared library)."""
    cross_build("s390x", cmake, ctest, cpack, src, binary_dir, version)


MODES = {"aarch64": aarch64, "i686": i686, "s390x": s390x}
