# One library per source folder. Sources are picked up by glob so that adding a
# unit needs no edit here; the link list is the layer arrow and is written by hand.
function(quorvel_library name)
  cmake_parse_arguments(Q "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
    quorvel_unity_skips(${name})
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

# The test programs' own code is most of each build's compile time, and
# optimising it fully nearly doubles that, while what the tests exercise
# runs in the libraries, which keep the build's own level. So it is
# compiled at -O1 in an optimised build and at -Og under the sanitizers
# (whose libraries keep the build's -O1): -Og costs about what -O0 costs to
# compile, but test code that walks whole files a byte at a time through the
# standard library stays near -O1's speed instead of running twice as long.
# The precompiled header must be built with the same level as the programs
# that reuse it, so both take it from here.
if(QUORVEL_SANITIZE)
  set(QUORVEL_TEST_CODE_OPT -Og)
else()
  set(QUORVEL_TEST_CODE_OPT $<$<NOT:$<CONFIG:Debug>>:-O1>)
endif()

function(quorvel_test_pch name)
  if(NOT TARGET quorvel_test_pch_base)
    set(_stub ${CMAKE_BINARY_DIR}/quorvel_test_pch_base.cpp)
    if(NOT EXISTS ${_stub})
      file(WRITE ${_stub} "// Carries the shared precompiled header of the test programs.\n")
    endif()
    add_library(quorvel_test_pch_base OBJECT ${_stub})
    target_link_libraries(quorvel_test_pch_base PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(quorvel_test_pch_base PRIVATE ${QUORVEL_TEST_PCH_HEADERS})
    target_compile_options(quorvel_test_pch_base PRIVATE ${QUORVEL_TEST_CODE_OPT})
    quorvel_pch_ccache(quorvel_test_pch_base)
    quorvel_pch_warnings(quorvel_test_pch_base)
  endif()
  target_precompile_headers(${name} REUSE_FROM quorvel_test_pch_base)
  target_compile_options(${name} PRIVATE ${QUORVEL_TEST_CODE_OPT})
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
  quorvel_unity_skips(${name})
  # Every test case starts the program anew, and a position-independent
  # program spends its start relocating its data: under the sanitizers, whose
  # data is large, half of the third of a second each start costs, and CTest
  # starts these programs thousands of times. The programs users run stay
  # position-independent.
  target_link_options(${name} PRIVATE -no-pie)
  # In a batch every test file but the first is compiled as if it were a
  # header, where g++ warns about fixtures in anonymous namespaces; each file
  # still has its own anonymous namespace in a build without batches.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # The C library keeps a few bytes for good each time a locale is loaded from
  # LOCPATH, which the locale tests use; the suppressions name only that.
  set(_env "")
  if(QUORVEL_SANITIZE)
    set(_env ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
  endif()
  # ThreadSanitizer runs a program several times slower.
  set(_timeout 300)
  if(QUORVEL_TSAN)
    set(_timeout 1200)
  endif()
  # Each test carries its program's name as a label, so that a run can pick
  # programs (ctest -L test_db_server).
  # Plain names (a parameter's generated name or its index, not its value
  # printed after a '#'): CTest keeps a test's measured cost under its name
  # only where the name has no space in it.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${_timeout} LABELS ${name} ${_env})
endfunction()

# Every fuzz/<name>.cpp is also built as an ordinary program that replays the
# saved inputs through the same entry point: the seeds in fuzz/corpus/<name>/
# and the inputs that once crashed it, fuzz/crashes/<name>-*. A crash input
# too big to keep is kept as a Python script that writes it
# (fuzz/crashes/<name>-*.py OUT); it is written at build time. Each fuzzer is
# one CTest test, so a regression fails the ordinary test run.
function(quorvel_fuzz_replays)
  set(_fuzz ${CMAKE_SOURCE_DIR}/fuzz)
  file(GLOB _fuzzers CONFIGURE_DEPENDS ${_fuzz}/*.cpp)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  # The replaying main is the same for every fuzzer: built once.
  if(_fuzzers AND NOT TARGET quorvel_fuzz_replay_main)
    add_library(quorvel_fuzz_replay_main OBJECT ${_fuzz}/replay/replay_main.cpp)
    target_include_directories(quorvel_fuzz_replay_main PRIVATE ${CMAKE_SOURCE_DIR})
  endif()
  foreach(_src ${_fuzzers})
    get_filename_component(_name ${_src} NAME_WE)
    set(_deps platform_rtl)
    if(EXISTS ${_fuzz}/${_name}.deps)
      file(STRINGS ${_fuzz}/${_name}.deps _deps)
    endif()
    set(_exe fuzz_replay_${_name})
    add_executable(${_exe} ${_src} $<TARGET_OBJECTS:quorvel_fuzz_replay_main>)
    set_target_properties(${_exe} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${_exe} PRIVATE ${_deps})
    target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR})

    set(_inputs)
    if(IS_DIRECTORY ${_fuzz}/corpus/${_name})
      list(APPEND _inputs ${_fuzz}/corpus/${_name})
    endif()
    file(GLOB _crashes CONFIGURE_DEPENDS ${_fuzz}/crashes/${_name}-*)
    foreach(_crash ${_crashes})
      if(_crash MATCHES "\\.py$")
        if(NOT Python3_Interpreter_FOUND)
          message(STATUS "No Python: ${_crash} is not replayed")
          continue()
        endif()
        get_filename_component(_stem ${_crash} NAME_WE)
        set(_out ${CMAKE_CURRENT_BINARY_DIR}/fuzz_inputs/${_stem})
        add_custom_command(OUTPUT ${_out}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz_inputs
          COMMAND Python3::Interpreter ${_crash} ${_out}
          DEPENDS ${_crash}
          COMMENT "Writing fuzz input ${_stem}")
        target_sources(${_exe} PRIVATE ${_out})
        set_source_files_properties(${_out} PROPERTIES HEADER_FILE_ONLY TRUE)
        list(APPEND _inputs ${_out})
      else()
        list(APPEND _inputs ${_crash})
      endif()
    endforeach()
    if(_inputs)
      add_test(NAME FuzzReplay.${_name} COMMAND ${_exe} ${_inputs})
      set_tests_properties(FuzzReplay.${_name} PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
