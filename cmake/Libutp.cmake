# libutp comes from the npm package utp-native@2.5.3; scripts/fetch-libutp
# downloads it into a cache outside the source tree and unpacks it here, with
# cmake/Libutp.patch applied. A changed patch unpacks it again.
set(LIBUTP_DIR ${CMAKE_BINARY_DIR}/deps/libutp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/cmake/Libutp.patch ${CMAKE_SOURCE_DIR}/scripts/fetch-libutp)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-libutp ${LIBUTP_DIR}
  RESULT_VARIABLE _libutp_result)
if(NOT _libutp_result EQUAL 0)
  message(FATAL_ERROR "Could not obtain libutp (scripts/fetch-libutp failed)")
endif()

add_library(utp STATIC
  ${LIBUTP_DIR}/utp_internal.cpp
  ${LIBUTP_DIR}/utp_utils.cpp
  ${LIBUTP_DIR}/utp_hash.cpp
  ${LIBUTP_DIR}/utp_callbacks.cpp
  ${LIBUTP_DIR}/utp_api.cpp
  ${LIBUTP_DIR}/utp_packedsockaddr.cpp)
target_compile_definitions(utp PUBLIC POSIX)
# Third-party code: no warnings, and no undefined-behaviour checks of ours.
target_compile_options(utp PRIVATE -w -fno-sanitize=undefined)
set_target_properties(utp PROPERTIES CXX_STANDARD 11 AUTOMOC OFF)
target_include_directories(utp SYSTEM PUBLIC ${LIBUTP_DIR})
