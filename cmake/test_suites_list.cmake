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
file(WRITE "${OUTPUT}" "${script}")
