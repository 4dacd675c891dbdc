// The USB tests run under umockdev's preload themselves: the testbed's events and its sysfs are
// only visible to a process that has it. A run started without it starts itself again with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kPreload[] = "libumockdev-preload.so.0";

void RestartUnderPreload(char** argv) {
  const char* current = std::getenv("LD_PRELOAD");
  if (current != nullptr && std::strstr(current, kPreload) != nullptr) return;
  std::string preload = kPreload;
  if (current != nullptr && *current != 0) preload += std::string(":") + current;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // A sanitizer runtime would otherwise refuse to come after the preload.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = "verify_asan_link_order=0";
  if (asan != nullptr && *asan != 0) asanOptions = std::string(asan) + ":" + asanOptions;
  setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  RestartUnderPreload(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
