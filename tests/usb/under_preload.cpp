/*
 * Re-executes the running program with umockdev's preload at the front of LD_PRELOAD and ASan's
 * link-order check turned off.
 */
#include "tests/usb/under_preload.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kPreload[] = "libumockdev-preload.so.0";

}  // namespace

void RestartUnderPreload(char** argv) {
  const char* current = std::getenv("LD_PRELOAD");
  // The restarted process finds the preload already listed and returns here, so the program is
  // executed again at most once.
  if (current != nullptr && std::strstr(current, kPreload) != nullptr) return;
  std::string preload = kPreload;
  if (current != nullptr && *current != 0) preload += std::string(":") + current;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // A sanitizer runtime would otherwise refuse to come after the preload.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = "verify_asan_link_order=0";
  if (asan != nullptr && *asan != 0) asanOptions = std::string(asan) + ":" + asanOptions;
  setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  // execv returns only on failure, leaving the caller running without the preload.
  execv("/proc/self/exe", argv);
}
