# Read by cpack once per generator.  A multi-config build is packaged from
# its Release programs unless `cpack -C` names another configuration.
if(NOT CPACK_BUILD_CONFIG)
	set(CPACK_BUILD_CONFIG Release)
endif()

# Which install components go into which package: the Debian package gets
# its manual page and changelog compressed, and a copyright file; the
# tarball has the plain page.  The Debian package's own files are left out
# of a plain install.
if(CPACK_GENERATOR STREQUAL "DEB")
	set(CPACK_INSTALL_CMAKE_PROJECTS
		"${CPACK_CHARCODE_BUILD_DIR};charcode;program;/"
		"${CPACK_CHARCODE_BUILD_DIR};charcode;debian;/")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
	set(CPACK_INSTALL_CMAKE_PROJECTS
		"${CPACK_CHARCODE_BUILD_DIR};charcode;program;/"
		"${CPACK_CHARCODE_BUILD_DIR};charcode;manual;/")
endif()
