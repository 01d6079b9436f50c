# What the Linux cross toolchain files share.  Each sets, before it includes
# this file, CMAKE_SYSTEM_PROCESSOR, charcode_triple (the compiler's prefix
# and the target's library root under /usr) and charcode_emulator (the
# qemu-user program that runs the target's programs here, with its options).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${charcode_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${charcode_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
list(POP_FRONT charcode_emulator qemu)
find_program(CHARCODE_QEMU_${CMAKE_SYSTEM_PROCESSOR} ${qemu})
if(CHARCODE_QEMU_${CMAKE_SYSTEM_PROCESSOR})
	set(CMAKE_CROSSCOMPILING_EMULATOR ${CHARCODE_QEMU_${CMAKE_SYSTEM_PROCESSOR}}
		${charcode_emulator})
endif()
