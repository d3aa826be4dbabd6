# Run by CTest (see gtest_suites.cmake): adds one test per suite that the
# program lists. A program that is missing or cannot list its cases is one
# failing test named after it, so the run says what is wrong.
if(NOT EXISTS "${QV_SUITES_EXE}")
  add_test("${QV_SUITES_TARGET}_NOT_BUILT" "${QV_SUITES_TARGET}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${QV_SUITES_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${QV_SUITES_DIR}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  add_test("${QV_SUITES_TARGET}_NOT_LISTED" "${QV_SUITES_EXE}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, with a type comment after it for
  # typed suites; its cases follow indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" "${QV_SUITES_EXE}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES LABELS "${QV_SUITES_LABELS}" WORKING_DIRECTORY "${QV_SUITES_DIR}")
  endif()
endforeach()
