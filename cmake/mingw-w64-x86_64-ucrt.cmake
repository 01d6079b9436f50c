# Cross-compiles for 64-bit Windows with mingw-w64, on the Universal C
# Runtime (ucrtbase.dll and the api-ms-win-crt-* DLLs) that Visual Studio
# builds link, rather than msvcrt.dll:
#   cmake -S . -B build-windows-ucrt -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-ucrt.cmake
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

# GCC 12 has no -mcrtdll, and its driver always links -lmsvcrt: a folder
# put first on the library path holds the Universal C Runtime's import
# library under that name.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libucrt.a
	OUTPUT_VARIABLE ucrt OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${ucrt}" OR NOT EXISTS "${ucrt}")
	message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no libucrt.a")
endif()
configure_file(${ucrt} ${CMAKE_BINARY_DIR}/ucrt/libmsvcrt.a COPYONLY)
# The headers declare the Universal C Runtime's functions.
set(CMAKE_CXX_FLAGS_INIT "-D__MSVCRT_VERSION__=0xE00 -D_UCRT")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${CMAKE_BINARY_DIR}/ucrt -static")
