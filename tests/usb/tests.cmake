# End-to-end tests of vkupdate over libusb against an emulated USB device (umockdev).
if(TARGET vkupdate)
  include(${CMAKE_CURRENT_LIST_DIR}/bus.cmake)

  add_executable(usb_tests
    usb/usb_e2e_test.cpp
    usb/libusb_timeout_test.cpp
    usb/quiet_wait_test.cpp
    usb/usb_main.cpp)
  target_link_libraries(usb_tests PRIVATE vk_usb_bus vk_libusb vk_linux_host GTest::gtest)
  target_compile_definitions(usb_tests PRIVATE VKUPDATE_PROGRAM="$<TARGET_FILE:vkupdate>")
  add_dependencies(usb_tests vkupdate)
  # Each test starts vkupdate in a network namespace of its own, where it takes the single-instance
  # guard; where no namespace can be made they all meet the machine's and take turns (see
  # network_namespace.h). The testbed's folder goes into the build tree, so a crashed test leaves
  # nothing elsewhere.
  gtest_discover_tests(usb_tests
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS usb TIMEOUT 120
               ENVIRONMENT "TMPDIR=${CMAKE_CURRENT_BINARY_DIR}")
endif()
