# velmora_offscreen_qt_test(name SOURCES ... LIBS ...)
# A Qt Quick test that renders offscreen with the software renderer; none
# where Qt's test module is missing. Qt's imported targets are seen only in
# the folder that looked for them, so each folder includes this file.
find_package(Qt6 6.4 COMPONENTS Test Quick QUIET)

function(velmora_offscreen_qt_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET Qt6::Test)
    return()
  endif()
  velmora_add_test(NAME ${name}
    SOURCES ${Q_SOURCES}
    LIBS ${Q_LIBS} Qt6::Test
    LABELS gui TIMEOUT 120)
  if(TARGET ${name})
    # fontconfig keeps caches for the life of the process; they are not ours.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/qt_lsan.supp")
  endif()
endfunction()
