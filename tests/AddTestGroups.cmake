# Run by ctest before it runs anything (a test include file): lists the tests
# of one GoogleTest binary and adds them to ctest in groups, at most
# GROUP_SIZE tests of one suite per group, each group run by one process.
# A sanitised test process takes over a second to start and to scan for
# leaks at its exit, more than most tests take to run; groups pay that once
# for several tests and still let ctest spread the suites over the cores.
#
# Variables (set by the include file tests/CMakeLists.txt writes):
#   TEST_EXECUTABLE  the test binary
#   TEST_WORKING_DIR where it runs
#   GROUP_SIZE       tests per group
#   TEST_TIMEOUT     seconds each test of a group may take
#   TEST_PREFIX      the binary's name, for the failures of the listing
#
# A group is named after its first test, followed by "+N" for the N others.
# A group with a skipped test passes; gtest's output names the skipped ones.

if(NOT EXISTS "${TEST_EXECUTABLE}")
  add_test("${TEST_PREFIX}.NOT_BUILT" "${TEST_EXECUTABLE}")
  return()
endif()

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result
  TIMEOUT 120)
if(NOT _result EQUAL 0)
  # A group that fails and shows why.
  add_test("${TEST_PREFIX}.LISTING_FAILED" "${TEST_EXECUTABLE}" --gtest_list_tests)
  return()
endif()

string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")

set(_suite "")
set(_tests "")

# Adds one group: the tests in _group of suite _suite.
function(_add_group)
  list(LENGTH _group _count)
  list(GET _group 0 _first)
  set(_members "")
  foreach(_test IN LISTS _group)
    if(NOT _members STREQUAL "")
      string(APPEND _members ":")
    endif()
    string(APPEND _members "${_suite}${_test}")
  endforeach()
  # Named after its first test, with the number of the others.
  if(_count EQUAL 1)
    set(_name "${_suite}${_first}")
  else()
    math(EXPR _others "${_count} - 1")
    set(_name "${_suite}${_first}+${_others}")
  endif()
  math(EXPR _timeout "${TEST_TIMEOUT} * ${_count}")
  add_test("${_name}" "${TEST_EXECUTABLE}" "--gtest_filter=${_members}")
  set_tests_properties("${_name}" PROPERTIES WORKING_DIRECTORY "${TEST_WORKING_DIR}" TIMEOUT ${_timeout})
endfunction()

# Splits the tests of _suite into groups of nearly equal size, none larger
# than GROUP_SIZE.
function(_add_suite)
  list(LENGTH _tests _n)
  if(_n EQUAL 0)
    return()
  endif()
  math(EXPR _groups "(${_n} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  math(EXPR _size "(${_n} + ${_groups} - 1) / ${_groups}")
  set(_group "")
  foreach(_test IN LISTS _tests)
    list(APPEND _group "${_test}")
    list(LENGTH _group _count)
    if(_count EQUAL _size)
      _add_group()
      set(_group "")
    endif()
  endforeach()
  if(NOT _group STREQUAL "")
    _add_group()
  endif()
endfunction()

foreach(_line IN LISTS _lines)
  # Comments gtest adds for parameters ("  # GetParam() = ...") are dropped.
  string(REGEX REPLACE " *#.*$" "" _line "${_line}")
  if(_line STREQUAL "")
    continue()
  endif()
  if(_line MATCHES "^  +(.+)$")
    set(_test "${CMAKE_MATCH_1}")
    if(NOT _test MATCHES "^DISABLED_" AND NOT _suite MATCHES "^DISABLED_")
      list(APPEND _tests "${_test}")
    endif()
  else()
    _add_suite()
    set(_tests "")
    string(STRIP "${_line}" _suite)
  endif()
endforeach()
_add_suite()
