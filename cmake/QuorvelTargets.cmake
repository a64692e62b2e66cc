# One library per source folder. Sources are picked up by glob so that adding a
# unit needs no edit here; the link list is the layer arrow and is written by hand.
function(quorvel_library name)
  cmake_parse_arguments(Q "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()
endfunction()

# Test sources spend most of their compile time in the test framework's and the
# standard library's headers, so every test program shares one precompiled
# header of them, built once by quorvel_test_pch_base. A program whose flags
# differ from it silently falls back to reading the headers.
set(QUORVEL_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <random> <set> <sstream> <string>
  <string_view> <thread> <utility> <vector>)

function(quorvel_test_pch name)
  if(NOT TARGET quorvel_test_pch_base)
    set(_stub ${CMAKE_BINARY_DIR}/quorvel_test_pch_base.cpp)
    if(NOT EXISTS ${_stub})
      file(WRITE ${_stub} "// Carries the shared precompiled header of the test programs.\n")
    endif()
    add_library(quorvel_test_pch_base OBJECT ${_stub})
    target_link_libraries(quorvel_test_pch_base PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(quorvel_test_pch_base PRIVATE ${QUORVEL_TEST_PCH_HEADERS})
    quorvel_pch_ccache(quorvel_test_pch_base)
    quorvel_pch_warnings(quorvel_test_pch_base)
  endif()
  target_precompile_headers(${name} REUSE_FROM quorvel_test_pch_base)
  quorvel_pch_warnings(${name})
  quorvel_pch_ccache(${name})
endfunction()

# g++ 12 no longer treats code inlined from a precompiled standard header as
# system code, so its known false alarms about std::string copies (sizes it
# cannot bound) surface in optimised test objects. The sanitizer build still
# checks the bounds of test code.
function(quorvel_pch_warnings name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-stringop-overflow -Wno-array-bounds)
  endif()
endfunction()

# ccache only caches objects built with a precompiled header when told that
# the header's macros and time stamps may be trusted.
function(quorvel_pch_ccache name)
  if(CCACHE_PROGRAM)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
  endif()
endfunction()

# One test program per tested folder: tests/<folder>/*.cpp (plus the shared
# helpers in tests/support/) linked with that
# folder's library. Each test case runs as its own CTest test.
function(quorvel_tests name)
  cmake_parse_arguments(Q "" "DIR" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${Q_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  add_executable(${name} ${_srcs} ${_support})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  quorvel_test_pch(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
endfunction()
