# What more than one group of tests uses.

# In-process runs: the scripted console, the scripted driver, the simulated recorder wired to the
# updater, and the committed sample images.
add_library(vk_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scripted_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sample_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_fixture.cpp)
target_compile_definitions(vk_test_support PRIVATE VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(vk_test_support PUBLIC vk_sim GTest::gtest GTest::gmock)

# The pseudo-terminal harness: a program run in a real terminal, in a network namespace of its own,
# keys typed, output collected.
include(${CMAKE_CURRENT_LIST_DIR}/network_namespace.cmake)
add_library(vk_pty_session STATIC ${CMAKE_CURRENT_LIST_DIR}/pty_session.cpp)
target_include_directories(vk_pty_session PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vk_pty_session PUBLIC vk_network_namespace util GTest::gtest)
