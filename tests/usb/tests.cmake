# End-to-end tests of vkupdate over libusb against an emulated USB device (umockdev).
if(TARGET vkupdate)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)

  # Makes one device node refuse to open, as without permission.
  add_library(vk_deny_open MODULE usb/deny_open.cpp)
  target_link_libraries(vk_deny_open PRIVATE ${CMAKE_DL_LIBS})
  # Loaded ahead of everything else, it must not need a sanitizer runtime.
  target_compile_options(vk_deny_open PRIVATE -fno-sanitize=all)
  target_link_options(vk_deny_open PRIVATE -fno-sanitize=all)

  add_executable(usb_tests
    usb/emulated_bus.cpp
    usb/bus_run.cpp
    usb/usb_e2e_test.cpp
    usb/usb_main.cpp)
  target_link_libraries(usb_tests PRIVATE vk_libusb vk_sim vk_linux_host PkgConfig::UMOCKDEV
                        GTest::gtest)
  target_compile_definitions(usb_tests PRIVATE VKUPDATE_PROGRAM="$<TARGET_FILE:vkupdate>"
                             DENY_OPEN_LIBRARY="$<TARGET_FILE:vk_deny_open>")
  add_dependencies(usb_tests vkupdate vk_deny_open)
  # Each test starts vkupdate, which takes the machine-wide single-instance guard. The testbed's
  # folder goes into the build tree, so a crashed test leaves nothing elsewhere.
  gtest_discover_tests(usb_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK recorder_guard LABELS usb TIMEOUT 120
               ENVIRONMENT "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}")
endif()
