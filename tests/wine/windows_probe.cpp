// Checks of the Windows layer that need the system itself, run under Wine: the image resources
// read back through the program's own path, whole, short, missing or unreadable.
#include <cstdio>
#include <cstring>

#include "platform/windows/windows_host.h"

namespace {

int gFailures = 0;

void Expect(bool condition, const char* what) {
  std::printf("%s: %s\n", condition ? "ok  " : "FAIL", what);
  if (!condition) ++gFailures;
}

bool EndsWith(const char* text, const char* tail) {
  const size_t textLength = std::strlen(text);
  const size_t tailLength = std::strlen(tail);
  return textLength >= tailLength && _stricmp(text + textLength - tailLength, tail) == 0;
}

constexpr size_t kSize = 16384;

}  // namespace

int main() {
  char path[260];
  Expect(WindowsGetProgramPath(path, sizeof(path)) && EndsWith(path, "\\vk_windows_probe.exe"),
         "the program path is the full path of the executable");
  char tiny[8];
  Expect(!WindowsGetProgramPath(tiny, sizeof(tiny)) && tiny[0] == 0,
         "a path that does not fit is refused, not cut");

  static uint8_t expected[kSize];
  FILE* file = std::fopen(VK_PROBE_IMAGE_FILE, "rb");
  const bool haveFile = file != nullptr && std::fread(expected, 1, kSize, file) == kSize;
  if (file != nullptr) std::fclose(file);
  Expect(haveFile, "the image file that the resource was built from is readable");

  static uint8_t image[kSize];
  std::memset(image, 0xA5, sizeof(image));
  Expect(WindowsReadResource(path, "FWC", image, kSize) == ResourceResult::kOk &&
             std::memcmp(image, expected, kSize) == 0,
         "a whole resource is copied byte for byte");
  std::memset(image, 0xA5, sizeof(image));
  Expect(WindowsReadResource(path, "fwc", image, kSize) == ResourceResult::kOk &&
             std::memcmp(image, expected, kSize) == 0,
         "the same resource is read again after the module was released; names ignore case");
  Expect(WindowsReadResource(path, "SHORT", image, kSize) == ResourceResult::kShort,
         "a resource shorter than the image is reported short");
  Expect(WindowsReadResource(path, "BRC20", image, kSize) == ResourceResult::kMissing,
         "a resource that is not there is reported missing");
  Expect(WindowsReadResource("Z:\\no\\such\\folder\\program.exe", "FWC", image, kSize) ==
             ResourceResult::kUnreadable,
         "an executable that cannot be loaded is reported unreadable");
  Expect(WindowsReadResource("", "FWC", image, kSize) == ResourceResult::kUnreadable,
         "an empty program path is reported unreadable");

  std::printf("%d failure(s)\n", gFailures);
  return gFailures == 0 ? 0 : 1;
}
