# The recorder model as a USB gadget, and the scenarios that the kernel stage runs in a virtual
# machine (scripts/test.d/kernel.sh): both need a kernel with a device controller, so ctest does
# not run them here.
add_executable(vkupdate-gadget gadget/gadget_main.cpp gadget/gadget_options.cpp)
target_link_libraries(vkupdate-gadget PRIVATE vk_sim_program vk_linux_host vk_images)
