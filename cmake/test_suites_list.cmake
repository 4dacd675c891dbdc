# Run after TEST_PROGRAM is built (see test_suites.cmake): writes to OUTPUT one ctest test per
# suite that TEST_PROGRAM --gtest_list_tests names.
execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} cannot list its tests (${status})")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line starts at the margin and ends its name with a dot; its tests are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${TEST_NAME}.${suite}")
    string(APPEND script
           "add_test([==[${name}]==] \"${TEST_PROGRAM}\" [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES LABELS \"${LABELS}\" "
           "TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${TEST_PROGRAM} lists no test suites")
endif()
# Every test of the program falls in one of those suites: listed with all of them left out,
# GoogleTest names none (a test's line is indented).
string(REPLACE "\n" ";" registered "${script}")
set(left_out "")
foreach(line IN LISTS registered)
  if(line MATCHES "--gtest_filter=([^]]+)]")
    string(APPEND left_out ":${CMAKE_MATCH_1}")
  endif()
endforeach()
string(SUBSTRING "${left_out}" 1 -1 left_out)
set(check "${TEST_NAME}.every_test_in_a_suite")
string(APPEND script
       "add_test([==[${check}]==] \"${TEST_PROGRAM}\" --gtest_list_tests "
       "[==[--gtest_filter=-${left_out}]==])\n"
       "set_tests_properties([==[${check}]==] PROPERTIES LABELS \"${LABELS}\" "
       "FAIL_REGULAR_EXPRESSION \"\\n  [^ ]\")\n")
file(WRITE "${OUTPUT}" "${script}")
