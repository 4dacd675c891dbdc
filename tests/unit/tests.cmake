# In-process tests of each layer: the driver link against a scripted driver, the protocol, the
# procedures and the dialogue against the simulated recorder, the simulated recorder and its
# program's options and files, and the platform's pure decisions.
add_executable(core_tests
  ${CMAKE_CURRENT_LIST_DIR}/link_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_set_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/code_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boot_loader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_copy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_record_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_data_folder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/step_failure_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_decoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_options_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_recorder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ending_requests_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_wait_test.cpp)
target_link_libraries(core_tests PRIVATE vk_test_support vk_sim_program vk_linux_host GTest::gtest_main)
# The build's record of the images' digests, and whether those images are the committed samples.
cmake_path(COMPARE "${VKUPDATE_IMAGE_DIR}" EQUAL "${PROJECT_SOURCE_DIR}/resources" vk_images_are_samples)
target_compile_definitions(core_tests PRIVATE VK_IMAGE_DIGESTS="${VK_IMAGE_DIGESTS}"
                           VK_IMAGES_ARE_SAMPLES=$<BOOL:${vk_images_are_samples}>)
add_dependencies(core_tests vk_images)
vk_add_in_process_tests(core_tests unit)

# Each layer sees its own headers and those below it: a header of the layer itself compiles with
# its include path, one of the layer above does not.
set(vk_layer_headers platform/host_services.h link/driver_link.h protocol/command_set.h
    update/images.h app/dialogue.h)
list(LENGTH VK_CORE_LAYERS vk_layer_count)
math(EXPR vk_last_layer "${vk_layer_count} - 1")
foreach(index RANGE ${vk_last_layer})
  list(GET VK_CORE_LAYERS ${index} layer)
  list(GET vk_layer_headers ${index} own)
  set(probe ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
      -I${PROJECT_BINARY_DIR}/layer_views/${layer} ${CMAKE_CURRENT_LIST_DIR}/layer_probe.cpp)
  add_test(NAME layers.${layer}.sees_its_own COMMAND ${probe} "-DVK_PROBE_HEADER=<${own}>")
  set_tests_properties(layers.${layer}.sees_its_own PROPERTIES LABELS unit)
  if(index LESS vk_last_layer)
    math(EXPR above "${index} + 1")
    list(GET vk_layer_headers ${above} higher)
    add_test(NAME layers.${layer}.cannot_see_above COMMAND ${probe} "-DVK_PROBE_HEADER=<${higher}>")
    set_tests_properties(layers.${layer}.cannot_see_above PROPERTIES WILL_FAIL TRUE LABELS unit)
  endif()
endforeach()
