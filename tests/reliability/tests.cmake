# Reliability: the fault matrix over every exchange of a whole update, reruns after faults,
# hostile images and program files (in-process, in seconds); the terminal under signals and two
# copies started at once (real programs in pseudo-terminals, each in a network namespace of its own
# and the two copies in a shared one, so they take the guard there; where no namespace can be made
# they take turns, see network_namespace.h).
add_executable(reliability_tests
  ${CMAKE_CURRENT_LIST_DIR}/update_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_places.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/second_recorder_at_every_exchange_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_images_test.cpp)
target_compile_definitions(reliability_tests PRIVATE VK_SIM_PROGRAM="$<TARGET_FILE:vkupdate-sim>")
add_dependencies(reliability_tests vkupdate-sim)
target_link_libraries(reliability_tests PRIVATE vk_test_support vk_sim vk_linux_host
                      GTest::gtest_main)
gtest_discover_tests(reliability_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                     PROPERTIES LABELS reliability)

add_executable(reliability_terminal_tests ${CMAKE_CURRENT_LIST_DIR}/terminal_test.cpp)
target_compile_definitions(reliability_terminal_tests PRIVATE
                           VK_SIM_PROGRAM="$<TARGET_FILE:vkupdate-sim>")
target_link_libraries(reliability_terminal_tests PRIVATE vk_pty_session GTest::gtest_main)
add_dependencies(reliability_terminal_tests vkupdate-sim)
gtest_discover_tests(reliability_terminal_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                     PROPERTIES LABELS reliability)
