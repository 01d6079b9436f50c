# Cross-compiles for 64-bit Windows with mingw-w64, on the Universal C
# Runtime (ucrtbase.dll and the api-ms-win-crt-* DLLs) that Visual Studio
# builds link, rather than msvcrt.dll:
#   cmake -S . -B build-windows-ucrt -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-ucrt.cmake
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

# GCC 12 has no -mcrtdll: the compiler's own specs, with the runtime's
# import library swapped, are written beside the build and given to every
# compile and link.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs
	OUTPUT_VARIABLE specs RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT specs MATCHES "-lmsvcrt ")
	message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpspecs gave no specs that link -lmsvcrt")
endif()
string(REPLACE "-lmsvcrt " "-lucrt " specs "${specs}")
file(WRITE ${CMAKE_BINARY_DIR}/ucrt.specs "${specs}")
# The headers declare the Universal C Runtime's functions.
set(CMAKE_CXX_FLAGS_INIT "-specs=${CMAKE_BINARY_DIR}/ucrt.specs -D__MSVCRT_VERSION__=0xE00 -D_UCRT")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${CMAKE_BINARY_DIR}/ucrt.specs -static")
