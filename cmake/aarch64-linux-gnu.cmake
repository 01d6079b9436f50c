# Cross-compiles for 64-bit ARM Linux, where plain char is unsigned by the
# platform's ABI:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The program runs here under qemu-user, with the cross C library as its root
# for the dynamic loader; a test build runs its tests that way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
find_program(CHARCODE_QEMU_AARCH64 qemu-aarch64)
if(CHARCODE_QEMU_AARCH64)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${CHARCODE_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
