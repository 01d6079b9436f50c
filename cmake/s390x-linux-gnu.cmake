# Cross-compiles for 64-bit IBM Z Linux, a static program:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
# The target is big-endian and its plain char is unsigned.  A test build
# runs its tests under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(charcode_triple s390x-linux-gnu)
set(charcode_emulator qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
# Static, so that no loader or C library of the target is needed to run
# it.  -static wins over the -pie of the hardened build: the program is
# linked at a fixed address (the target's C library has no static PIE
# start-up file).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
