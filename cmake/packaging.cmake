# Packages, made by a plain `cpack` in the build folder: on Linux a Debian
# package and a tarball, on Windows a zip.  They take their version from
# project(), and honour SOURCE_DATE_EPOCH: nothing here bakes in a path, a
# date or a host name.
set(CPACK_PACKAGE_NAME charcode)
set(CPACK_PACKAGE_VENDOR "the charcode authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tell the numeric value of a typed character")
set(CPACK_PACKAGE_DESCRIPTION "\
charcode asks for a character, takes the first non-blank byte of the line
typed, drops the rest of the line, and answers with that byte and its value
as a signed decimal number, cycle after cycle, until input ends. It works the
same at a terminal and in a pipe.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging-generators.cmake)
set(CPACK_CHARCODE_BUILD_DIR ${PROJECT_BINARY_DIR})

if(WIN32)
	set(CPACK_GENERATOR ZIP)
	set(CPACK_PACKAGE_FILE_NAME charcode-${PROJECT_VERSION}-win64)
	set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
	# The tarball is named for its processor too: charcode-1.0.0-Linux-x86_64.
	set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
	set(CPACK_GENERATOR TGZ)
	# A Debian package's dependencies are computed against the libraries
	# of the machine that builds it, so a cross build makes the tarball
	# alone.
	if(NOT CMAKE_CROSSCOMPILING)
		list(PREPEND CPACK_GENERATOR DEB)
	endif()

	set(CPACK_DEBIAN_PACKAGE_NAME charcode)
	set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
	set(CPACK_DEBIAN_PACKAGE_SECTION utils)
	set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
	set(CPACK_DEBIAN_PACKAGE_MAINTAINER
		"charcode maintainers <maintainers@users.noreply.c-seed-9ee84526.example>")
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
