# The recorder model as a USB gadget, and the scenarios that the kernel stage runs in a virtual
# machine (scripts/test.d/kernel.sh): both need a kernel with a device controller, so ctest does
# not run them here.
add_executable(vkupdate-gadget gadget/gadget_main.cpp gadget/gadget_options.cpp)
target_link_libraries(vkupdate-gadget PRIVATE vk_sim_program vk_linux_host vk_images)

add_executable(kernel_scenarios gadget/kernel_scenarios.cpp support/terminal_run.cpp)
target_include_directories(kernel_scenarios PRIVATE ${PROJECT_SOURCE_DIR})
# The programs as the guest holds them.
target_compile_definitions(kernel_scenarios PRIVATE
  VKUPDATE_SIM_PROGRAM="/usr/bin/vkupdate-sim"
  VKUPDATE_IMAGE_MAKER_PROGRAM="/usr/bin/make_sample_images")
target_link_libraries(kernel_scenarios PRIVATE vk_pty_session nlohmann_json::nlohmann_json)
add_dependencies(kernel_scenarios vkupdate vkupdate-sim vkupdate-gadget)
