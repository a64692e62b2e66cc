# Resources linked into a target: the bytes of a file, found at run time by
# type and name through platform/rtl/resources.h.
#
#   quorvel_add_resource(<target> [TYPE <type>] NAME <name> FILE <file>)
#   quorvel_add_string_resource(<target> NAME <name> FILE <table.txt>)
#
# The second turns a readable string table (lines "<code><TAB><text>", UTF-8)
# into the binary "STR0" layout and links it as an RCDATA resource.
# quorvel_restool (tools/) does both conversions at build time.
#
# A resource added to a static library travels with it into every program
# that links the library: its object goes into the library's interface
# sources, because a registrar in an archive member nobody references would
# be left out by the linker.

function(_quorvel_attach_resource target id source)
  get_target_property(_kind ${target} TYPE)
  if(_kind STREQUAL "EXECUTABLE" OR _kind STREQUAL "SHARED_LIBRARY" OR _kind STREQUAL "MODULE_LIBRARY")
    set_source_files_properties(${source} PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR})
    target_sources(${target} PRIVATE ${source})
  else()
    add_library(${id} OBJECT ${source})
    target_include_directories(${id} PRIVATE ${CMAKE_SOURCE_DIR})
    target_sources(${target} INTERFACE $<TARGET_OBJECTS:${id}>)
  endif()
endfunction()

function(quorvel_add_resource target)
  cmake_parse_arguments(R "" "TYPE;NAME;FILE" "" ${ARGN})
  if(NOT R_TYPE)
    set(R_TYPE RCDATA)
  endif()
  if(NOT R_NAME OR NOT R_FILE)
    message(FATAL_ERROR "quorvel_add_resource(${target}): NAME and FILE are required")
  endif()
  get_filename_component(_in "${R_FILE}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "qres_${target}_${R_TYPE}_${R_NAME}" _id)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/quorvel_res/${_id}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND quorvel_restool embed ${R_TYPE} ${R_NAME} ${_in} ${_out}
    DEPENDS quorvel_restool ${_in}
    COMMENT "Embedding resource ${R_TYPE}/${R_NAME}"
    VERBATIM)
  _quorvel_attach_resource(${target} ${_id} ${_out})
endfunction()

function(quorvel_add_string_resource target)
  cmake_parse_arguments(R "" "NAME;FILE" "" ${ARGN})
  if(NOT R_NAME OR NOT R_FILE)
    message(FATAL_ERROR "quorvel_add_string_resource(${target}): NAME and FILE are required")
  endif()
  get_filename_component(_in "${R_FILE}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "qres_${target}_RCDATA_${R_NAME}" _id)
  set(_bin ${CMAKE_CURRENT_BINARY_DIR}/quorvel_res/${_id}.str0)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/quorvel_res/${_id}.cpp)
  add_custom_command(OUTPUT ${_bin}
    COMMAND quorvel_restool strtable ${_in} ${_bin}
    DEPENDS quorvel_restool ${_in}
    COMMENT "Building string table ${R_NAME}"
    VERBATIM)
  add_custom_command(OUTPUT ${_out}
    COMMAND quorvel_restool embed RCDATA ${R_NAME} ${_bin} ${_out}
    DEPENDS quorvel_restool ${_bin}
    VERBATIM)
  _quorvel_attach_resource(${target} ${_id} ${_out})
endfunction()
