# Cross-compiles for 64-bit IBM Z Linux, a static program:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
# The target is big-endian and its plain char is unsigned.  A test build
# runs its tests under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Static, so that no loader or C library of the target is needed to run
# it.  -static wins over the -pie of the hardened build: the program is
# linked at a fixed address (the target's C library has no static PIE
# start-up file).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
find_program(CHARCODE_QEMU_S390X qemu-s390x)
if(CHARCODE_QEMU_S390X)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${CHARCODE_QEMU_S390X})
endif()
