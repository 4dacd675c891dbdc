# vk_add_test_suites(TARGET [LABELS ...] [TIMEOUT s]) registers one ctest test per GoogleTest suite
# of TARGET (TARGET.Suite, running --gtest_filter=Suite.*), listed after each build as
# gtest_discover_tests lists single tests. Meant for in-process tests in a build whose every
# process start is dear (the sanitizer build: a test program's start there costs far more than
# most of its tests), where one process per test would spend its time starting.
set(VK_TEST_SUITES_LISTER "${CMAKE_CURRENT_LIST_DIR}/test_suites_list.cmake")

function(vk_add_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_PROGRAM=$<TARGET_FILE:${target}>" -D "TEST_NAME=${target}"
            -D "OUTPUT=${listed}" -D "LABELS=${arg_LABELS}" -D "TIMEOUT=${arg_TIMEOUT}"
            -P "${VK_TEST_SUITES_LISTER}"
    BYPRODUCTS "${listed}"
    VERBATIM)
  # Until the program is built there is nothing to list: a test that says so stands in.
  file(WRITE "${include}"
       "if(EXISTS \"${listed}\")\n"
       "  include(\"${listed}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
