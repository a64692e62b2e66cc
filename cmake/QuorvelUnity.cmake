# Sources that are compiled on their own rather than in a batch with their
# neighbours (see QUORVEL_UNITY in the top CMakeLists.txt), paths from the top
# of the tree. A file belongs here when it gives a file-local helper or
# constant the same name as another file of the same program or library does;
# the build then fails with "redefinition of ..." naming it. Renaming the
# helper is the better fix where the name is ours alone to choose.
set(QUORVEL_UNITY_SKIP
  controls/ovcstr.cpp
  db/client/ffdbtbl.cpp
  db/storage/fftbindx.cpp
  framework/krnthookclass.cpp
  memo/replace.cpp
  memo/rtmemo.cpp
  platform/gui/forms.cpp
  platform/rtl/registry.cpp
  tests/app/jrpasswordcheck_test.cpp
  tests/app/jrpassworddialogs_test.cpp
  tests/app/jrrestoreswap_test.cpp
  tests/app/jrtable_diskfault_test.cpp
  tests/app/jrtable_test.cpp
  tests/controls/ovccaldg_test.cpp
  tests/db/base/fflleng_test.cpp
  tests/db/base/ffllthrd_test.cpp
  tests/db/base/ffsrmgr_test.cpp
  tests/db/client/ffdbtbl_test.cpp
  tests/db/remote/remote_tables_test.cpp
  tests/framework/krnsystemclass_test.cpp
  tests/platform/gui/controls_test.cpp
  tests/platform/ws/fonts_test.cpp
  tests/platform/ws/gdi_test.cpp
  # The X11 headers define macros (None, Status, ...) that break any file after them.
  tests/platform/x11/otherclient.cpp
  tests/platform/x11/testtray.cpp
  tests/platform/x11/x11_test.cpp
  tests/platform/x11/x11keys_test.cpp
)

# Marks the listed sources of a target; called where the target is made,
# since source properties belong to the folder that makes it.
function(quorvel_unity_skips target)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_src ${_srcs})
    get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    if(_rel IN_LIST QUORVEL_UNITY_SKIP)
      set_source_files_properties(${_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
