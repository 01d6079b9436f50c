# Packages, made by a plain `cpack` in the build folder: on Linux a Debian
# package and a tarball, on Windows a zip.  They take their version from
# project(), and honour SOURCE_DATE_EPOCH: nothing here bakes in a path, a
# date or a host name.
# The Debian package's own files, left out of a plain install: the manual
# page and the changelog compressed with no name or date inside, the
# copyright file and the lintian overrides.
function(charcode_debian_files)
	find_program(CHARCODE_GZIP gzip REQUIRED)
	set(made)
	foreach(pair charcode.1=man/charcode.1 changelog=packaging/changelog)
		string(REPLACE "=" ";" pair ${pair})
		list(GET pair 0 name)
		list(GET pair 1 source)
		set(copy ${PROJECT_BINARY_DIR}/debian/${name})
		add_custom_command(OUTPUT ${copy}.gz
			COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
			COMMAND ${CHARCODE_GZIP} -9nf ${copy}
			DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
		list(APPEND made ${copy}.gz)
	endforeach()
	add_custom_target(charcode-debian-files ALL DEPENDS ${made})
	set(debian ${PROJECT_BINARY_DIR}/debian)
	install(FILES ${debian}/charcode.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
		COMPONENT debian EXCLUDE_FROM_ALL)
	install(FILES ${debian}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
		DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
	install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
		DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
		RENAME charcode COMPONENT debian EXCLUDE_FROM_ALL)
endfunction()

# The RPM package's own files, beside the program: the manual page
# compressed as for the Debian package, and the licence where RPM-based
# systems keep licences.
function(charcode_rpm_files)
	set(debian ${PROJECT_BINARY_DIR}/debian)
	install(FILES ${debian}/charcode.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
		COMPONENT rpm EXCLUDE_FROM_ALL)
	install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
		DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME}
		COMPONENT rpm EXCLUDE_FROM_ALL)
endfunction()

set(CPACK_PACKAGE_VENDOR "the charcode authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tell the numeric value of a typed byte")
set(CPACK_PACKAGE_DESCRIPTION "\
charcode asks for a character, takes the first non-blank byte of the line
typed, drops the rest of the line, and answers with that byte and its value
as a signed decimal number, cycle after cycle, until input ends. It works the
same at a terminal and in a pipe.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging-generators.cmake)
# The install that cpack packs makes its folders with mkdir(), which the
# umask of whoever runs cpack masks (CMake's default folder permissions
# included): under umask 077 they would be 0700 in the packages.  So once
# the files are in place, and before they are packed, every folder is set
# to 0755.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackFolderModes.cmake CONTENT [[
file(CHMOD_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" DIRECTORY_PERMISSIONS
	OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
]] @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/CPackFolderModes.cmake)

if(WIN32)
	# charcode-1.2.0-win64.zip, its files with no top folder.
	set(CPACK_GENERATOR ZIP)
	set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
	# The tarball is named for its processor too: charcode-1.2.0-Linux-x86_64.
	set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
	set(CPACK_GENERATOR TGZ)
	# Each Linux package is made of the install components that
	# packaging-generators.cmake names for it.
	set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
	set(CPACK_DEB_COMPONENT_INSTALL ON)
	set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
	# A Debian package's dependencies are computed against the libraries
	# of the machine that builds it, so a cross build makes the tarball
	# alone.
	if(NOT CMAKE_CROSSCOMPILING)
		list(PREPEND CPACK_GENERATOR DEB)
		charcode_debian_files()
		charcode_rpm_files()
	endif()

	# The tarball's own files: its program, static where it can be, and
	# beside bin/ and share/ the licence, whose notice goes with every
	# copy, and the README.
	if(TARGET charcode-static)
		install(TARGETS charcode-static COMPONENT tarball EXCLUDE_FROM_ALL)
	else()
		message(STATUS "-static-pie does not link here: the tarball gets the installed program")
		install(TARGETS charcode COMPONENT tarball EXCLUDE_FROM_ALL)
	endif()
	install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .
		COMPONENT tarball EXCLUDE_FROM_ALL)

	set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
	set(CPACK_DEBIAN_PACKAGE_SECTION utils)
	set(CPACK_DEBIAN_PACKAGE_MAINTAINER
		"charcode maintainers <maintainers@users.noreply.c-seed-9ee84526.example>")
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

	# The RPM package, made by `cpack -G RPM` alone, so that a plain cpack
	# needs no rpmbuild: its dependencies computed by rpmbuild, as the
	# Debian package's by dpkg-shlibdeps, and its own summary, which RPM
	# distributions capitalize.
	set(CPACK_RPM_COMPONENT_INSTALL ON)
	set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
	set(CPACK_RPM_PACKAGE_SUMMARY "Tells the numeric value of a typed byte")
	set(CPACK_RPM_PACKAGE_DESCRIPTION "\
charcode asks for a character, takes the first non-blank byte of the line
typed, drops the rest of the line, and answers with that byte and its value
as a signed decimal number, from -128 to 127, until input ends. It works the
same at a terminal and in a pipe, and takes no options.")
	set(CPACK_RPM_PACKAGE_LICENSE MIT)
	set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
	set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm-changelog)
	# The package owns its files and its licence's folder, and none of the
	# folders that the system's own packages own.
	set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
		/usr/share/man /usr/share/man/man1 /usr/share/licenses)
	set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/${PROJECT_NAME}/LICENSE")
	# rpmbuild writes its host's name and the time into the package, and
	# dates the files by the build: with SOURCE_DATE_EPOCH set, all three
	# come from it, and no build-id links are made.  rpmbuild opens an RPM
	# database, which it would make as ~/.rpmdb: it is made among CPack's
	# own files in the build folder instead.
	set(CPACK_RPM_SPEC_MORE_DEFINE "\
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define _dbpath %_topdir/rpmdb
%define packager ${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
endif()

include(CPack)
