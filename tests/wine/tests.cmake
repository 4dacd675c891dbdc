# The Windows programs under Wine. The cross build lives in its own folder (by default
# build-mingw beside the sources, made by scripts/test.d/windows.sh); when it is absent the cases
# skip with a message. Every case starts a program that takes the single-instance guard, which
# under Wine lives in the wineserver of this build folder's own prefix: they need their own lock,
# not the machine-wide one of the Linux programs.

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

# The cases take turns at the guard of one wineserver. They are dealt in turn to two Wine prefixes,
# each with a wineserver of its own (its own guard, its own stand-in driver service), so that two
# cases run side by side and neither meets the other's guard.
set(vk_wine_prefixes 1 2)
foreach(prefix IN LISTS vk_wine_prefixes)
  set(vk_wine_options_${prefix} --windows-build ${VKUPDATE_WINDOWS_BUILD_DIR}
      --prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-${prefix})
  add_test(NAME wine.server.start.${prefix}
           COMMAND ${vk_wine_driver} start-server ${vk_wine_options_${prefix}})
  add_test(NAME wine.server.stop.${prefix}
           COMMAND ${vk_wine_driver} stop-server ${vk_wine_options_${prefix}})
  set_tests_properties(wine.server.start.${prefix} PROPERTIES
                       FIXTURES_SETUP wine_server_${prefix} LABELS wine TIMEOUT 180)
  set_tests_properties(wine.server.stop.${prefix} PROPERTIES
                       FIXTURES_CLEANUP wine_server_${prefix} LABELS wine TIMEOUT 60)
endforeach()

list(LENGTH vk_wine_prefixes vk_wine_prefix_count)
set(index 0)
foreach(case IN LISTS vk_wine_cases)
  math(EXPR prefix "${index} % ${vk_wine_prefix_count} + 1")
  math(EXPR index "${index} + 1")
  add_test(NAME wine.${case} COMMAND ${vk_wine_driver} case ${case} ${vk_wine_options_${prefix}})
  set_tests_properties(wine.${case} PROPERTIES
    FIXTURES_REQUIRED wine_server_${prefix}
    RESOURCE_LOCK wine_guard_${prefix}
    SKIP_RETURN_CODE 77
    TIMEOUT 120
    LABELS wine)
endforeach()
