# vkupdate on Linux: the updater over libusb-1.0, its udev rule, manual page and Debian package.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

add_library(vk_libusb STATIC link/libusb_steps.cpp)
target_link_libraries(vk_libusb PUBLIC vk_core PkgConfig::LIBUSB)

add_executable(vkupdate app/main_linux.cpp)
target_link_libraries(vkupdate PRIVATE vk_libusb vk_linux_host vk_core vk_images)
target_compile_definitions(vkupdate PRIVATE VKUPDATE_VERSION="${PROJECT_VERSION}")

# udev reads rules from lib/udev/rules.d under /usr and /usr/local alike.
set(VKUPDATE_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the installation prefix")

# The manual page names the version that the project sets, as the program's banner does.
configure_file(packaging/vkupdate.1.in "${CMAKE_CURRENT_BINARY_DIR}/vkupdate.1" @ONLY)
set(VK_MANPAGE "${CMAKE_CURRENT_BINARY_DIR}/vkupdate.1.gz")
add_custom_command(OUTPUT "${VK_MANPAGE}"
  COMMAND gzip -9 -n -c "${CMAKE_CURRENT_BINARY_DIR}/vkupdate.1" > "${VK_MANPAGE}"
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/vkupdate.1"
  VERBATIM)
add_custom_target(vkupdate_manpage ALL DEPENDS "${VK_MANPAGE}")

# The package's own documents: its changelog (compressed, as Debian keeps it) and copyright.
set(VK_CHANGELOG "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT "${VK_CHANGELOG}"
  COMMAND gzip -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog" > "${VK_CHANGELOG}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(vkupdate_changelog ALL DEPENDS "${VK_CHANGELOG}")

install(TARGETS vkupdate RUNTIME DESTINATION bin)
install(FILES packaging/60-vkupdate.rules DESTINATION "${VKUPDATE_UDEV_RULES_DIR}")
install(FILES "${VK_MANPAGE}" DESTINATION share/man/man1)
install(FILES "${VK_CHANGELOG}" packaging/copyright DESTINATION share/doc/vkupdate)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vkupdate)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "vkupdate maintainers <vkupdate@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Vorla Kesh USB voice recorder")
# Debian wraps nothing: each line of the long description stays within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Finds the recorder on USB, shows its versions and serial number and, after two\nconfirmations, writes the firmware that it carries into the recorder. Comes\nwith a udev rule that lets the user at the seat reach the recorder.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
