# Cross-compiles for 64-bit ARM Linux, where plain char is unsigned by the
# platform's ABI:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The program runs here under qemu-user, with the cross C library as its root
# for the dynamic loader; a test build runs its tests that way.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(charcode_triple aarch64-linux-gnu)
set(charcode_emulator qemu-aarch64 -L /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
