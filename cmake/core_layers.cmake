# The portable updater in its layers, from the bottom: the host services table, the driver link,
# the recorder protocol, the update images and procedures, the session. Each layer is a library
# that links only the one below it, and sees only its own headers and those of the layers below:
# its include path is a folder of links to exactly those source folders, so an include from a
# lower layer into a higher one does not build.
#
# vk_add_core_layers(ROOT PREFIX) makes the libraries PREFIX_platform, PREFIX_link,
# PREFIX_protocol, PREFIX_update and PREFIX_app, and PREFIX_core, which stands for all of them.
# The programs' build and the fuzz build share it, each calling it through the folder
# cmake/layers, where no include path of their own applies. The views are in
# PROJECT_BINARY_DIR/layer_views/LAYER.
set(VK_CORE_LAYERS platform link protocol update app)
# SHA-256 comes from the system: nettle on Linux (pkg-config), CNG (bcrypt) on Windows.
if(WIN32)
  set(VK_CORE_SOURCES_platform platform/host_services.cpp platform/windows/sha256.cpp)
else()
  set(VK_CORE_SOURCES_platform platform/host_services.cpp platform/linux/sha256.cpp)
endif()
set(VK_CORE_SOURCES_link link/driver_steps.cpp link/driver_link.cpp link/records.cpp)
set(VK_CORE_SOURCES_protocol protocol/command_set.cpp protocol/code_memory.cpp
    protocol/storage.cpp protocol/step_failure.cpp)
set(VK_CORE_SOURCES_update update/write_hold.cpp update/images.cpp update/block_copy.cpp
    update/boot_loader.cpp update/firmware.cpp)
set(VK_CORE_SOURCES_app app/console.cpp app/step_failure_text.cpp app/session.cpp
    app/update_record.cpp app/dialogue.cpp)

# The system library behind platform/sha256.h.
function(vk_link_sha256 target)
  if(WIN32)
    target_link_libraries(${target} PUBLIC bcrypt)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VK_NETTLE REQUIRED IMPORTED_TARGET GLOBAL nettle)
    target_link_libraries(${target} PUBLIC PkgConfig::VK_NETTLE)
  endif()
endfunction()

function(vk_add_core_layers root prefix)
  set(seen "")
  set(below "")
  foreach(layer IN LISTS VK_CORE_LAYERS)
    list(APPEND seen ${layer})
    set(view "${PROJECT_BINARY_DIR}/layer_views/${layer}")
    file(MAKE_DIRECTORY "${view}")
    foreach(folder IN LISTS seen)
      if(NOT EXISTS "${view}/${folder}")
        file(CREATE_LINK "${root}/${folder}" "${view}/${folder}" SYMBOLIC)
      endif()
    endforeach()
    set(sources "")
    foreach(source IN LISTS VK_CORE_SOURCES_${layer})
      list(APPEND sources "${root}/${source}")
    endforeach()
    set(target ${prefix}_${layer})
    add_library(${target} STATIC ${sources})
    # The layer's own view; the views below come with the layer it links.
    target_include_directories(${target} PUBLIC "${view}")
    if(below)
      target_link_libraries(${target} PUBLIC ${below})
    else()
      vk_link_sha256(${target})
    endif()
    set(below ${target})
  endforeach()
  # The version that the banner shows is the one that project(VERSION) of the programs' build
  # sets; a build of its own (the fuzz targets) reads it from there.
  if(DEFINED vkupdate_VERSION)
    set(version "${vkupdate_VERSION}")
  else()
    file(STRINGS "${root}/CMakeLists.txt" project_line REGEX "^project\\(vkupdate VERSION ")
    string(REGEX REPLACE "^project\\(vkupdate VERSION ([0-9.]+).*$" "\\1" version "${project_line}")
  endif()
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "The programs' version (project(VERSION)) is not MAJOR.MINOR: '${version}'")
  endif()
  target_compile_definitions(${prefix}_app PRIVATE VKUPDATE_VERSION="${version}")
  add_library(${prefix}_core INTERFACE)
  target_link_libraries(${prefix}_core INTERFACE ${below})
endfunction()
