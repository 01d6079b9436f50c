# Read by cpack once per generator.  A multi-config build is packaged from
# its Release programs unless `cpack -C` names another configuration.
if(NOT CPACK_BUILD_CONFIG)
	set(CPACK_BUILD_CONFIG Release)
endif()

# Which install components go into which package: the Debian package gets
# its manual page and changelog compressed, and a copyright file; the
# tarball has the plain page.
if(CPACK_GENERATOR STREQUAL "DEB")
	set(CPACK_COMPONENTS_ALL program debian)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
	set(CPACK_COMPONENTS_ALL program manual)
	# Its files sit under one top folder, named as the tarball.
	set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
