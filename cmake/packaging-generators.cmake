# Read by cpack once per generator: which install components go into which
# package.  The Debian package's own files are left out of a plain install.
if(CPACK_GENERATOR STREQUAL "DEB")
	set(CPACK_INSTALL_CMAKE_PROJECTS
		"${CPACK_CHARCODE_BUILD_DIR};charcode;program;/"
		"${CPACK_CHARCODE_BUILD_DIR};charcode;debian;/")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
	set(CPACK_INSTALL_CMAKE_PROJECTS
		"${CPACK_CHARCODE_BUILD_DIR};charcode;program;/"
		"${CPACK_CHARCODE_BUILD_DIR};charcode;manual;/")
endif()
