# vkupdate on Linux: the updater over libusb-1.0, its udev rule, manual page and Debian package.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

add_library(vk_libusb STATIC link/libusb_steps.cpp)
target_link_libraries(vk_libusb PUBLIC vk_core PkgConfig::LIBUSB)

add_executable(vkupdate app/main_linux.cpp)
target_link_libraries(vkupdate PRIVATE vk_libusb vk_linux_host vk_core vk_images)
