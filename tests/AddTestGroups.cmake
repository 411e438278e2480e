# Run by ctest before it runs anything (a test include file): lists the tests
# of one GoogleTest binary and adds them to ctest in groups of at most
# GROUP_SIZE tests, each group run by one process: suites that small share a
# group, larger ones are split into groups of nearly equal size.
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
#   SWIFT_AIO_DIR    the directory of the run's local Swift server
#
# A group is named after the first test of each of its suites, followed by
# "+N" for the N others of that suite, the suites apart by "|": "-R Suite"
# still selects a suite.
# A group with a skipped test passes; gtest's output names the skipped ones.
#
# Suites named DaemonConverge... move whole projects between real daemons:
# each of their tests is a group of its own with LONG_TEST_TIMEOUT seconds.
# The instances of DaemonRemoteStore... share an object store server per
# process, which takes half a minute of two busy cores to start: the tests of
# one backend (the parameter after the last "/") are one group, with three
# times TEST_TIMEOUT seconds for each test.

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
# The group being packed: whole suites of at most GROUP_SIZE tests together.
set(_pack_filter "")
set(_pack_name "")
set(_pack_count 0)

# The suites whose groups run for minutes, each with about the seconds its
# tests take on two busy cores. ctest starts the costliest tests first: once
# it has timed a run it orders by its own times (kept in the build
# directory), but a fresh build directory has none, and without these costs
# the long groups would start where their binary lists them and end the run
# long after the others. A group's cost is the sum over the suites in it.
set(_long_suites
  "DaemonConverge:600" "DaemonFloodTest:700" "ProjectMetaDownloaderEndToEnd:200"
  "S3ProjectStoreTest:200" "SwiftProjectStoreTest:170" "DaemonNetworkTest:150" "DaemonPunchingTest:100"
  "DaemonRealmStandInTest:60" "DaemonProjectsTest:130" "PeerCacheTest:260" "S3ClientLiveTest:220"
  "JailToolTest:170" "SwiftListingTest:160" "DaemonNetworkApiTest:120" "ProjectContentDownloaderEndToEnd:100"
  "LowestSingleCommonAncestor:120" "DaraCrashSafety:300" "ForestCrashSafety:300" "JoinPowerCut:250"
  "DaemonRemoteStoreTest:600")

# Adds one group: a gtest filter, a name, a number of tests.
function(_add_group _filter _name _count)
  math(EXPR _timeout "${TEST_TIMEOUT} * ${_count}")
  if(_name MATCHES "^DaemonConverge")
    set(_timeout ${LONG_TEST_TIMEOUT})
  elseif(_name MATCHES "/DaemonRemoteStore")
    # Each moves up to 48 MiB through daemons and an object store server in
    # a namespace of the process's own: up to 145 s in a sanitised run on
    # eight loaded cores, so three times the usual time.
    math(EXPR _timeout "${TEST_TIMEOUT} * 3 * ${_count}")
  endif()
  add_test("${_name}" "${TEST_EXECUTABLE}" "--gtest_filter=${_filter}")
  set_tests_properties("${_name}" PROPERTIES WORKING_DIRECTORY "${TEST_WORKING_DIR}" TIMEOUT ${_timeout})
  set(_cost 0)
  foreach(_entry IN LISTS _long_suites)
    string(REPLACE ":" ";" _entry "${_entry}")
    list(GET _entry 0 _long_suite)
    list(GET _entry 1 _long_cost)
    if(_name MATCHES "(^|[|/])${_long_suite}")
      math(EXPR _cost "${_cost} + ${_long_cost}")
    endif()
  endforeach()
  if(_cost GREATER 0)
    set_tests_properties("${_name}" PROPERTIES COST ${_cost})
  endif()
  # Suites named Swift... and S3... use the local Swift server of the run
  # (S3 through its S3 layer); some of them forget every token of that
  # server, so they run one at a time.
  if(SWIFT_AIO_DIR AND _name MATCHES "(^|[|])(Swift|S3)")
    set_tests_properties("${_name}" PROPERTIES FIXTURES_REQUIRED swift_aio RESOURCE_LOCK swift_aio
      ENVIRONMENT "PYLVAN_SWIFT_AIO_DIR=${SWIFT_AIO_DIR}")
  endif()
endfunction()

# Names the tests _part_tests of suite _suite: its first test, and "+N" for
# the N others.
macro(_part_name _out _part_tests)
  list(LENGTH ${_part_tests} _part_count)
  list(GET ${_part_tests} 0 _part_first)
  if(_part_count EQUAL 1)
    set(${_out} "${_suite}${_part_first}")
  else()
    math(EXPR _part_others "${_part_count} - 1")
    set(${_out} "${_suite}${_part_first}+${_part_others}")
  endif()
endmacro()

macro(_flush_pack)
  if(_pack_count GREATER 0)
    _add_group("${_pack_filter}" "${_pack_name}" ${_pack_count})
  endif()
  set(_pack_filter "")
  set(_pack_name "")
  set(_pack_count 0)
endmacro()

# A suite of at most GROUP_SIZE tests joins the pack (which is added first
# if it would grow past GROUP_SIZE); a larger one is split into groups of
# nearly equal size, none larger than GROUP_SIZE.
macro(_add_suite)
  list(LENGTH _tests _n)
  if(_suite MATCHES "^DaemonConverge")
    foreach(_test IN LISTS _tests)
      set(_group "${_test}")
      _split_group()
    endforeach()
  elseif(_suite MATCHES "/DaemonRemoteStore")
    set(_backends "")
    foreach(_test IN LISTS _tests)
      string(REGEX REPLACE "^.*/" "" _backend "${_test}")
      list(APPEND _backends "${_backend}")
    endforeach()
    list(REMOVE_DUPLICATES _backends)
    foreach(_backend IN LISTS _backends)
      set(_group "")
      foreach(_test IN LISTS _tests)
        if(_test MATCHES "/${_backend}$")
          list(APPEND _group "${_test}")
        endif()
      endforeach()
      _split_group()
    endforeach()
  elseif(_n GREATER 0 AND _n LESS_EQUAL GROUP_SIZE)
    math(EXPR _grown "${_pack_count} + ${_n}")
    if(_grown GREATER GROUP_SIZE)
      _flush_pack()
    endif()
    _part_name(_name _tests)
    if(_pack_count GREATER 0)
      string(APPEND _pack_filter ":")
      string(APPEND _pack_name "|")
    endif()
    string(APPEND _pack_filter "${_suite}*")
    string(APPEND _pack_name "${_name}")
    math(EXPR _pack_count "${_pack_count} + ${_n}")
  elseif(_n GREATER 0)
    math(EXPR _groups "(${_n} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
    math(EXPR _size "(${_n} + ${_groups} - 1) / ${_groups}")
    set(_group "")
    foreach(_test IN LISTS _tests)
      list(APPEND _group "${_test}")
      list(LENGTH _group _count)
      if(_count EQUAL _size)
        _split_group()
        set(_group "")
      endif()
    endforeach()
    if(NOT _group STREQUAL "")
      _split_group()
    endif()
  endif()
endmacro()

macro(_split_group)
  set(_filter "")
  foreach(_test IN LISTS _group)
    if(NOT _filter STREQUAL "")
      string(APPEND _filter ":")
    endif()
    string(APPEND _filter "${_suite}${_test}")
  endforeach()
  _part_name(_name _group)
  list(LENGTH _group _count)
  _add_group("${_filter}" "${_name}" ${_count})
endmacro()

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
_flush_pack()
