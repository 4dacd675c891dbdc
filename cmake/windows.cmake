# The Windows programs: vkupdate.exe over the EZ-USB general-purpose driver and vkupdate-sim.exe
# over the simulated recorder. Builds with mingw-w64 (see toolchain-mingw64.cmake) or MSVC.
enable_language(RC)

# The three images as RT_RCDATA resources under their names, from VKUPDATE_IMAGE_DIR, and the
# record of their digests as one more, "SHA256SUMS" (see images.cmake).
set(VK_IMAGES_RC "${CMAKE_CURRENT_BINARY_DIR}/images.rc")
set(content "// The scrambled update images, built into the program as they stand, and their digests.\n")
foreach(name IN LISTS VK_IMAGE_NAMES)
  string(APPEND content "${name} RCDATA \"${VKUPDATE_IMAGE_DIR}/${name}\"\n")
endforeach()
string(APPEND content "SHA256SUMS RCDATA \"${VK_IMAGE_DIGESTS}\"\n")
file(CONFIGURE OUTPUT "${VK_IMAGES_RC}" CONTENT "${content}")
add_library(vk_images OBJECT "${VK_IMAGES_RC}" "${VK_IMAGE_DIGESTS}")
set_property(SOURCE "${VK_IMAGES_RC}" APPEND PROPERTY OBJECT_DEPENDS ${VK_IMAGE_FILES}
             "${VK_IMAGE_DIGESTS}")

# Each program's manifest: it runs as the user who starts it, and takes paths longer than
# MAX_PATH where the system allows them (its files are also handed over in their \\?\ form).
set(VK_MANIFEST_RC "${CMAKE_CURRENT_BINARY_DIR}/program_manifest.rc")
file(CONFIGURE OUTPUT "${VK_MANIFEST_RC}" CONTENT
     "1 24 \"${PROJECT_SOURCE_DIR}/platform/windows/program.manifest\"\n")
set_property(SOURCE "${VK_MANIFEST_RC}" APPEND PROPERTY OBJECT_DEPENDS
             "${PROJECT_SOURCE_DIR}/platform/windows/program.manifest")
add_library(vk_manifest OBJECT "${VK_MANIFEST_RC}")

add_library(vk_key_events STATIC platform/windows/key_events.cpp)

add_library(vk_windows_host STATIC
  platform/windows/console.cpp
  platform/windows/desktop.cpp
  platform/windows/device_wait.cpp
  platform/windows/process.cpp
  platform/windows/resources.cpp
  platform/windows/data_folder.cpp)
target_link_libraries(vk_windows_host PUBLIC vk_core vk_key_events shell32 user32)

add_library(vk_ezusb STATIC link/ezusb_steps.cpp)
# The device nodes of the system (where the recorder sits, whether its driver has it).
target_link_libraries(vk_ezusb PUBLIC vk_core setupapi cfgmgr32)

# The header-only option and JSON libraries: their packages where CMake finds them (MSVC with a
# package manager); otherwise the build host's copies, mirrored into the build folder so that only
# these two folders join the include path, not the host's system headers.
find_package(nlohmann_json 3 QUIET)
find_package(CLI11 QUIET)
add_library(vk_header_libraries INTERFACE)
if(TARGET nlohmann_json::nlohmann_json AND TARGET CLI11::CLI11)
  target_link_libraries(vk_header_libraries INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11)
else()
  set(VKUPDATE_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
      "Folder holding the header-only libraries nlohmann/ and CLI/ for the Windows build")
  set(mirror "${CMAKE_CURRENT_BINARY_DIR}/header_libraries")
  foreach(folder nlohmann CLI)
    if(NOT EXISTS "${VKUPDATE_HOST_INCLUDE_DIR}/${folder}")
      message(FATAL_ERROR "${VKUPDATE_HOST_INCLUDE_DIR}/${folder} is missing: install the "
                          "nlohmann-json and CLI11 headers or set VKUPDATE_HOST_INCLUDE_DIR")
    endif()
    file(MAKE_DIRECTORY "${mirror}")
    file(CREATE_LINK "${VKUPDATE_HOST_INCLUDE_DIR}/${folder}" "${mirror}/${folder}"
         COPY_ON_ERROR SYMBOLIC)
  endforeach()
  target_include_directories(vk_header_libraries SYSTEM INTERFACE "${mirror}")
endif()

add_library(vk_files STATIC platform/windows/files.cpp)
add_library(vk_sim_program STATIC ${VK_SIM_PROGRAM_SOURCES})
target_link_libraries(vk_sim_program PUBLIC vk_sim vk_files vk_header_libraries)

add_executable(vkupdate app/main_windows.cpp)
target_link_libraries(vkupdate PRIVATE vk_windows_host vk_ezusb vk_images vk_manifest)

add_executable(vkupdate-sim sim/main_sim.cpp)
target_link_libraries(vkupdate-sim PRIVATE vk_sim_program vk_windows_host vk_images vk_manifest)

if(MINGW)
  # One self-contained executable each: the C and C++ runtimes linked in, no extra DLL.
  target_link_options(vkupdate PRIVATE -static)
  target_link_options(vkupdate-sim PRIVATE -static)
endif()

if(VKUPDATE_TESTS)
  # Checks of the Windows layer that need the system itself; run under Wine by tests/wine.
  set(VK_PROBE_RC "${CMAKE_CURRENT_BINARY_DIR}/windows_probe.rc")
  file(CONFIGURE OUTPUT "${VK_PROBE_RC}" CONTENT
       "FWC RCDATA \"${VKUPDATE_IMAGE_DIR}/FWC\"\nSHORT RCDATA { \"0123456789\" }\n")
  set_property(SOURCE "${VK_PROBE_RC}" APPEND PROPERTY OBJECT_DEPENDS "${VKUPDATE_IMAGE_DIR}/FWC")
  add_executable(vk_windows_probe tests/wine/windows_probe.cpp "${VK_PROBE_RC}")
  target_compile_definitions(vk_windows_probe PRIVATE
                             VK_PROBE_IMAGE_FILE="${VKUPDATE_IMAGE_DIR}/FWC")
  target_link_libraries(vk_windows_probe PRIVATE vk_windows_host vk_ezusb vk_files vk_manifest)
  if(MINGW)
    target_link_options(vk_windows_probe PRIVATE -static)

    # A stand-in for the EZ-USB driver that Wine's device host loads, for the driver-step checks.
    find_path(VK_MINGW_DDK_DIR wdm.h PATH_SUFFIXES ddk)
    find_library(VK_MINGW_NTOSKRNL ntoskrnl)
    if(VK_MINGW_DDK_DIR AND VK_MINGW_NTOSKRNL)
      add_executable(vk_fake_ezusb tests/wine/fake_ezusb_driver.c)
      set_target_properties(vk_fake_ezusb PROPERTIES SUFFIX ".sys")
      target_include_directories(vk_fake_ezusb SYSTEM PRIVATE "${VK_MINGW_DDK_DIR}")
      target_link_options(vk_fake_ezusb PRIVATE -shared -nostdlib -Wl,--subsystem,native
                          -Wl,--entry,DriverEntry)
      target_link_libraries(vk_fake_ezusb PRIVATE ${VK_MINGW_NTOSKRNL})
    endif()
  endif()
endif()

if(MSVC)
  # The static runtime (no extra DLL) in every target, and the C runtime's plain file functions.
  set(vk_windows_targets vk_platform vk_link vk_protocol vk_update vk_app vk_sim vk_key_events
      vk_windows_host vk_ezusb vk_sim_program vkupdate vkupdate-sim)
  if(TARGET vk_windows_probe)
    list(APPEND vk_windows_targets vk_windows_probe)
  endif()
  foreach(target IN LISTS vk_windows_targets)
    set_property(TARGET ${target} PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    target_compile_definitions(${target} PRIVATE _CRT_SECURE_NO_WARNINGS)
  endforeach()
endif()
