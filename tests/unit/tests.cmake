# In-process tests of the protocol, the procedures and the dialogue against the simulated recorder.
add_executable(core_tests
  ${CMAKE_CURRENT_LIST_DIR}/sim_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_set_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boot_loader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/procedure_edges_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_decoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_options_test.cpp)
target_compile_definitions(core_tests PRIVATE VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(core_tests PRIVATE vk_test_support vk_sim_program vk_linux_host GTest::gtest_main)
gtest_discover_tests(core_tests DISCOVERY_TIMEOUT 60)
