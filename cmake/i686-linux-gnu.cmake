# Cross-compiles for 32-bit x86 Linux, a static program:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
# It runs on most x86-64 Linux machines as it is; a test build runs its
# tests under qemu-user, which does not depend on the kernel's 32-bit
# support.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Static, so that no loader or C library of the target is needed to run
# it.  -static wins over the -pie of the hardened build: the program is
# linked at a fixed address.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
find_program(CHARCODE_QEMU_I386 qemu-i386)
if(CHARCODE_QEMU_I386)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${CHARCODE_QEMU_I386})
endif()
