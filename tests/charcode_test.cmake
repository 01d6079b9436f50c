# charcode_test(), which registers a test as a run of the driver, with its
# limits stretched by the time scale; set `driver` and find Python 3 first.
# The harness test includes it in a small project of its own, to see a
# scale other than this build's at work.

# On a slow machine every wait of the tests, and their time limits, can be
# stretched by a whole factor (CONTRIBUTING.md tells how).  Exported when
# configuring, CHARCODE_TIME_SCALE sets it, over an earlier value.
if(NOT "$ENV{CHARCODE_TIME_SCALE}" STREQUAL "")
	set(CHARCODE_TIME_SCALE "$ENV{CHARCODE_TIME_SCALE}" CACHE STRING
		"Factor for the tests' waits and time limits" FORCE)
endif()
set(CHARCODE_TIME_SCALE 1 CACHE STRING "Factor for the tests' waits and time limits")
if(NOT CHARCODE_TIME_SCALE MATCHES "^[1-9][0-9]*$")
	message(FATAL_ERROR "CHARCODE_TIME_SCALE must be a whole number of 1 or more, not"
		" '${CHARCODE_TIME_SCALE}'")
endif()

# Every check runs the driver, which stops itself after `seconds` times the
# scale; CTest's own limit comes CHARCODE_CLEAN_UP seconds later, so that
# the driver can clean up first (the harness reads the value here).  The tests are told the scale under a name of their own,
# so that one exported when they run, which these limits cannot follow, is
# seen.  77 reports a check this machine lacks the tools for. 
set(CHARCODE_CLEAN_UP 30)
function(charcode_test name seconds)
	# The interpreter by path: as a target, a cross build would run it through
	# the emulator.
	add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${driver} ${seconds} ${ARGN})
	math(EXPR scaled "${seconds} * ${CHARCODE_TIME_SCALE}")
	math(EXPR limit "${scaled} + ${CHARCODE_CLEAN_UP}")
	# CTest starts the tests of the highest COST first.  Here it is the
	# driver's limit before the time scale, a rough stand-in for how long a
	# test may take, so that under -j the long ones do not come last; the
	# scale stretches every test alike, so the order, and a COST set above
	# every test's (wine-start's, the quick checks'), holds at any scale.
	set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} SKIP_RETURN_CODE 77
		COST ${seconds} ENVIRONMENT "CHARCODE_CONFIGURED_TIME_SCALE=${CHARCODE_TIME_SCALE}")
endfunction()
