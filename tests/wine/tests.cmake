# The Windows programs under Wine. The cross build lives in its own folder (by default
# build-mingw beside the sources, made by scripts/test.d/windows.sh); when it is absent the cases
# skip with a message. Every case starts a program that takes the single-instance guard, which
# under Wine lives in the wineserver of the case's prefix: the cases of a prefix take turns by a
# lock of their own, not the machine-wide one of the Linux programs.

# The key mapping of the Windows console layer is portable and checked here directly, as a unit.
add_executable(windows_key_events_test
  ${PROJECT_SOURCE_DIR}/platform/windows/key_events.cpp
  wine/key_events_test.cpp)
target_link_libraries(windows_key_events_test PRIVATE GTest::gtest_main)
gtest_discover_tests(windows_key_events_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                     PROPERTIES LABELS unit)

# The cases below run the cross-built programs, the same whichever Linux build runs them: the debug
# build's test run takes them, the sanitizer build leaves them out.
if(VKUPDATE_SANITIZE)
  return()
endif()

set(VKUPDATE_WINDOWS_BUILD_DIR "${PROJECT_SOURCE_DIR}/build-mingw" CACHE PATH
    "Folder of the cross-built Windows programs that the Wine tests run")
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(vk_wine_driver ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine_e2e.py)

execute_process(COMMAND ${vk_wine_driver} list OUTPUT_VARIABLE vk_wine_cases
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE vk_wine_listed)
if(NOT vk_wine_listed EQUAL 0)
  message(FATAL_ERROR "tests/wine/wine_e2e.py cannot list its cases")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine_e2e.py)

# The cases are dealt in turn to two Wine prefixes, each with a wineserver of its own (its own guard,
# its own stand-in driver service), so that two cases run side by side and neither meets the
# other's guard.
set(vk_wine_prefixes 1 2)
foreach(vk_wine_prefix IN LISTS vk_wine_prefixes)
  set(vk_wine_options_${vk_wine_prefix} --windows-build ${VKUPDATE_WINDOWS_BUILD_DIR}
      --prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-${vk_wine_prefix})
  add_test(NAME wine.server.start.${vk_wine_prefix}
           COMMAND ${vk_wine_driver} start-server ${vk_wine_options_${vk_wine_prefix}})
  add_test(NAME wine.server.stop.${vk_wine_prefix}
           COMMAND ${vk_wine_driver} stop-server ${vk_wine_options_${vk_wine_prefix}})
  set_tests_properties(wine.server.start.${vk_wine_prefix} PROPERTIES
                       FIXTURES_SETUP wine_server_${vk_wine_prefix} LABELS wine TIMEOUT 180)
  set_tests_properties(wine.server.stop.${vk_wine_prefix} PROPERTIES
                       FIXTURES_CLEANUP wine_server_${vk_wine_prefix} LABELS wine TIMEOUT 60)
endforeach()

list(LENGTH vk_wine_prefixes vk_wine_prefix_count)
set(vk_wine_case_index 0)
foreach(case IN LISTS vk_wine_cases)
  math(EXPR vk_wine_prefix "${vk_wine_case_index} % ${vk_wine_prefix_count} + 1")
  math(EXPR vk_wine_case_index "${vk_wine_case_index} + 1")
  add_test(NAME wine.${case}
           COMMAND ${vk_wine_driver} case ${case} ${vk_wine_options_${vk_wine_prefix}})
  set_tests_properties(wine.${case} PROPERTIES
    FIXTURES_REQUIRED wine_server_${vk_wine_prefix}
    RESOURCE_LOCK wine_guard_${vk_wine_prefix}
    SKIP_RETURN_CODE 77
    TIMEOUT 120
    LABELS wine)
endforeach()
