# Read by cpack once per generator.  A multi-config build is packaged from
# its Release programs unless `cpack -C` names another configuration.
if(NOT CPACK_BUILD_CONFIG)
	set(CPACK_BUILD_CONFIG Release)
endif()

# Which install components go into which package: the Debian package gets
# its manual page and changelog compressed, and a copyright file; the
# tarball has its own program, the plain page, the licence and the README.
if(CPACK_GENERATOR STREQUAL "DEB")
	# Without dpkg-shlibdeps, CPack would still make the package, with no
	# dependencies at all.  The packages named here are the tests' (PACKAGES
	# in tests/lib/tools.py), written again as cpack runs where the tests may not
	# be; the deb-needs-dpkg-dev test checks that they agree.  A dpkg-shlibdeps that may not be run counts as
	# missing, as it does for CPack.
	cmake_policy(SET CMP0109 NEW)
	find_program(CHARCODE_DPKG_SHLIBDEPS dpkg-shlibdeps)
	if(NOT CHARCODE_DPKG_SHLIBDEPS)
		message(FATAL_ERROR "The Debian package's dependencies are found by dpkg-shlibdeps,"
			" which is missing: install dpkg-dev (sudo apt install dpkg-dev), or make the"
			" tarball alone with `cpack -G TGZ`.")
	endif()
	set(CPACK_COMPONENTS_ALL program debian)
elseif(CPACK_GENERATOR STREQUAL "RPM")
	find_program(CHARCODE_RPMBUILD rpmbuild)
	if(NOT CHARCODE_RPMBUILD)
		message(FATAL_ERROR "The RPM package is made by rpmbuild, which is missing:"
			" install rpm (sudo apt install rpm).")
	endif()
	set(CPACK_COMPONENTS_ALL program rpm)
	# Installed where the system's packages put programs: a relocatable
	# package would let rpm --prefix move it away from the manual's PATH.
	set(CPACK_PACKAGE_RELOCATABLE OFF)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
	set(CPACK_COMPONENTS_ALL manual tarball)
	# Its files sit under one top folder, named as the tarball.
	set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "ZIP" AND DEFINED ENV{SOURCE_DATE_EPOCH})
	# A zip's DOS times are local times: with the date set, as for a
	# release, they are UTC's, so that the zip is the same bytes in every
	# time zone.
	set(ENV{TZ} UTC0)
endif()
