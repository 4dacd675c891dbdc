# End-to-end tests: vkupdate-sim run in a real pseudo-terminal, keys typed, output compared byte
# for byte. Each copy takes the single-instance guard of its own network namespace, those that
# meet share one, and one test takes the machine's; so they run side by side. The tests that meet
# at the machine's guard (that one, and all of them where no namespace can be made) take turns by
# a lock of their own (see network_namespace.h).
add_executable(e2e_tests
  support/terminal_run.cpp
  e2e/session_start_test.cpp
  e2e/dialogue_ends_test.cpp
  e2e/run_options_test.cpp
  e2e/two_recorders_on_console_test.cpp
  e2e/signals_test.cpp
  e2e/command_line_test.cpp
  e2e/image_digest_test.cpp
  e2e/data_folder_test.cpp)
target_include_directories(e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(e2e_tests PRIVATE
  VKUPDATE_SIM_PROGRAM="$<TARGET_FILE:vkupdate-sim>"
  VKUPDATE_IMAGE_MAKER_PROGRAM="$<TARGET_FILE:make_sample_images>"
  VK_OBJCOPY="${CMAKE_OBJCOPY}" VK_IMAGE_DIR="${VKUPDATE_IMAGE_DIR}")
target_link_libraries(e2e_tests PRIVATE vk_pty_session GTest::gtest_main
                      nlohmann_json::nlohmann_json)
add_dependencies(e2e_tests vkupdate-sim make_sample_images)
if(TARGET vkupdate)
  # The libusb program too, for what happens before its first message.
  target_compile_definitions(e2e_tests PRIVATE VKUPDATE_PROGRAM="$<TARGET_FILE:vkupdate>")
  add_dependencies(e2e_tests vkupdate)
endif()
# Turns a key into a stack overflow of the program that it is loaded into.
add_library(vk_overflow_at_key MODULE e2e/overflow_at_key.cpp)
target_link_libraries(vk_overflow_at_key PRIVATE ${CMAKE_DL_LIBS})
# Loaded ahead of everything else, it must not need a sanitizer runtime; unoptimized, its
# recursion stays one.
target_compile_options(vk_overflow_at_key PRIVATE -O0 -fno-sanitize=all)
target_link_options(vk_overflow_at_key PRIVATE -fno-sanitize=all)
target_compile_definitions(e2e_tests PRIVATE
  OVERFLOW_AT_KEY_LIBRARY="$<TARGET_FILE:vk_overflow_at_key>")
add_dependencies(e2e_tests vk_overflow_at_key)

gtest_discover_tests(e2e_tests
  DISCOVERY_TIMEOUT 60
  NO_PRETTY_VALUES
  PROPERTIES TIMEOUT 120 LABELS e2e)
