// The update images ride in the executable as RT_RCDATA resources under their names and are read
// back through the program's own path; the module is released before the read returns.
#include <windows.h>

#include <cstring>

#include "platform/windows/windows_host.h"

ResourceResult WindowsReadResource(const char* programPath, const char* name, uint8_t* image,
                                   size_t size) {
  const HMODULE module = LoadLibraryA(programPath);
  if (module == nullptr) return ResourceResult::kUnreadable;
  ResourceResult result = ResourceResult::kOk;
  const HRSRC found = FindResourceA(module, name, MAKEINTRESOURCEA(10));  // RT_RCDATA
  if (found == nullptr) {
    result = ResourceResult::kMissing;
  } else if (SizeofResource(module, found) < size) {
    result = ResourceResult::kShort;
  } else {
    const HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
      result = ResourceResult::kUnreadable;
    } else {
      std::memcpy(image, bytes, size);
    }
  }
  FreeLibrary(module);
  return result;
}
