# The network namespace that a program under test runs in (see network_namespace.h): one library
# for the pseudo-terminal harness and the emulated USB bus, whichever comes first defines it.
if(NOT TARGET vk_network_namespace)
  add_library(vk_network_namespace STATIC ${CMAKE_CURRENT_LIST_DIR}/network_namespace.cpp)
  target_include_directories(vk_network_namespace PUBLIC ${PROJECT_SOURCE_DIR})
endif()
