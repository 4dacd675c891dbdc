# End-to-end tests: vkupdate-sim run in a real pseudo-terminal, keys typed, output compared byte
# for byte. Every copy takes the machine-wide single-instance guard, so they never run side by
# side with anything else that starts the program.
add_executable(e2e_tests
  e2e/pty_session.cpp
  e2e/e2e_support.cpp
  e2e/session_start_test.cpp
  e2e/dialogue_ends_test.cpp
  e2e/run_options_test.cpp)
target_include_directories(e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(e2e_tests PRIVATE
  VKUPDATE_SIM_PROGRAM="$<TARGET_FILE:vkupdate-sim>"
  VKUPDATE_IMAGE_MAKER_PROGRAM="$<TARGET_FILE:make_sample_images>")
target_link_libraries(e2e_tests PRIVATE GTest::gtest_main nlohmann_json::nlohmann_json util)
add_dependencies(e2e_tests vkupdate-sim make_sample_images)
gtest_discover_tests(e2e_tests
  DISCOVERY_TIMEOUT 60
  NO_PRETTY_VALUES
  PROPERTIES RESOURCE_LOCK recorder_guard TIMEOUT 120 LABELS e2e)
