# Cross-compiles for 32-bit x86 Linux, a static program:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
# It runs on most x86-64 Linux machines as it is; a test build runs its
# tests under qemu-user, which does not depend on the kernel's 32-bit
# support.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(charcode_triple i686-linux-gnu)
set(charcode_emulator qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
# Static, so that no loader or C library of the target is needed to run
# it.  -static wins over the -pie of the hardened build: the program is
# linked at a fixed address.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
