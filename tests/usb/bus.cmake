# The emulated USB bus (a umockdev testbed answered by the simulated recorder) and the runner of a
# program on it: shared by the USB tests and the USB benchmarks, whichever comes first defines it.
if(NOT TARGET vk_usb_bus)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET GLOBAL umockdev-1.0)

  # Makes one device node refuse to open, as without permission.
  add_library(vk_deny_open MODULE ${CMAKE_CURRENT_LIST_DIR}/deny_open.cpp)
  target_link_libraries(vk_deny_open PRIVATE ${CMAKE_DL_LIBS})
  # Loaded ahead of everything else, it must not need a sanitizer runtime.
  target_compile_options(vk_deny_open PRIVATE -fno-sanitize=all)
  target_link_options(vk_deny_open PRIVATE -fno-sanitize=all)

  # The program runs in a network namespace of its own, as in the pseudo-terminal harness.
  include(${CMAKE_CURRENT_LIST_DIR}/../support/network_namespace.cmake)
  add_library(vk_usb_bus STATIC
    ${CMAKE_CURRENT_LIST_DIR}/emulated_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bus_run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/under_preload.cpp)
  target_link_libraries(vk_usb_bus PUBLIC vk_sim vk_network_namespace PkgConfig::UMOCKDEV)
  target_compile_definitions(vk_usb_bus PRIVATE
                             DENY_OPEN_LIBRARY="$<TARGET_FILE:vk_deny_open>")
  add_dependencies(vk_usb_bus vk_deny_open)
endif()
