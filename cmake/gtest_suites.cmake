# qv_gtest_suites(<target> LABELS <labels>): one CTest entry per test suite
# of a GoogleTest program, found when CTest runs (the program is listed then,
# as gtest_discover_tests does). A suite's cases share one process: each
# case in a process of its own spent more on starting sanitised programs
# than most unit cases take to run.
set(QV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_add.cmake)
function(qv_gtest_suites target)
  cmake_parse_arguments(QV "" "" "LABELS" ${ARGN})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${file} CONTENT
"set(QV_SUITES_TARGET \"${target}\")
set(QV_SUITES_EXE \"$<TARGET_FILE:${target}>\")
set(QV_SUITES_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(QV_SUITES_LABELS \"${QV_LABELS}\")
include(\"${QV_GTEST_SUITES_SCRIPT}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
