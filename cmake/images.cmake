# The three scrambled update images go into the executable as they stand. On ELF targets each one
# becomes a section ".vkimage.<name>", read back from the program file by name at run time.
# Beside them goes the record of their SHA-256 digests, made at build time from the same files
# (cmake/image_digests.cmake): the section ".vkimage.SHA256SUMS" (on Windows the resource
# "SHA256SUMS"). Images from another folder (-DVKUPDATE_IMAGE_DIR) get their record the same way.
set(VK_IMAGE_NAMES FWC BRC BRC20)
set(VK_IMAGE_FILES "")
foreach(name IN LISTS VK_IMAGE_NAMES)
  if(NOT EXISTS "${VKUPDATE_IMAGE_DIR}/${name}")
    message(FATAL_ERROR "Update image ${VKUPDATE_IMAGE_DIR}/${name} is missing")
  endif()
  list(APPEND VK_IMAGE_FILES "${VKUPDATE_IMAGE_DIR}/${name}")
endforeach()

set(VK_IMAGE_DIGESTS "${CMAKE_CURRENT_BINARY_DIR}/image_digests/SHA256SUMS")
add_custom_command(
  OUTPUT "${VK_IMAGE_DIGESTS}"
  COMMAND "${CMAKE_COMMAND}" "-DIMAGE_DIR=${VKUPDATE_IMAGE_DIR}" "-DNAMES=${VK_IMAGE_NAMES}"
          "-DOUTPUT=${VK_IMAGE_DIGESTS}" -P "${CMAKE_CURRENT_LIST_DIR}/image_digests.cmake"
  DEPENDS ${VK_IMAGE_FILES} "${CMAKE_CURRENT_LIST_DIR}/image_digests.cmake"
  COMMENT "Recording the SHA-256 digests of the update images"
  VERBATIM)

if(NOT WIN32)
  set(VK_IMAGES_ASM "${CMAKE_CURRENT_BINARY_DIR}/vk_images.S")
  set(content "")
  foreach(name IN LISTS VK_IMAGE_NAMES)
    string(APPEND content ".section .vkimage.${name},\"a\",@progbits\n")
    string(APPEND content ".incbin \"${VKUPDATE_IMAGE_DIR}/${name}\"\n")
  endforeach()
  string(APPEND content ".section .vkimage.SHA256SUMS,\"a\",@progbits\n")
  string(APPEND content ".incbin \"${VK_IMAGE_DIGESTS}\"\n")
  string(APPEND content ".section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT "${VK_IMAGES_ASM}" CONTENT "${content}")
  add_library(vk_images OBJECT "${VK_IMAGES_ASM}" "${VK_IMAGE_DIGESTS}")
  set_property(SOURCE "${VK_IMAGES_ASM}" APPEND PROPERTY OBJECT_DEPENDS ${VK_IMAGE_FILES}
               "${VK_IMAGE_DIGESTS}")
endif()
