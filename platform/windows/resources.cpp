// The update images ride in the executable as RT_RCDATA resources under their names. The running
// program's own are read from its loaded module, whatever its path holds (any folder name, any
// length); another executable's are read from its file, loaded as data only and released before
// the read returns. The record of the images' digests is read the same way.
#include <windows.h>

#include <cstring>

#include "platform/host_services.h"
#include "platform/windows/windows_host.h"

namespace {

bool IsOwnPath(const char* programPath) {
  static char own[kProgramPathSize];
  static bool known = false;
  if (!known) known = WindowsGetProgramPath(own, sizeof(own));
  return known && std::strcmp(programPath, own) == 0;
}

// The module of the executable at programPath (UTF-8) as data; nullptr when it cannot be loaded.
HMODULE LoadAsData(const char* programPath) {
  static wchar_t wide[32768];
  if (programPath[0] == 0) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, programPath, -1, wide,
                          sizeof(wide) / sizeof(wide[0])) <= 0) {
    return nullptr;
  }
  return LoadLibraryExW(wide, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}

ResourceResult CopyResource(HMODULE module, const char* name, uint8_t* image, size_t size) {
  const HRSRC found = FindResourceA(module, name, MAKEINTRESOURCEA(10));  // RT_RCDATA
  if (found == nullptr) return ResourceResult::kMissing;
  if (SizeofResource(module, found) < size) return ResourceResult::kShort;
  const HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return ResourceResult::kUnreadable;
  std::memcpy(image, bytes, size);
  return ResourceResult::kOk;
}

}  // namespace

ResourceResult WindowsReadResource(const char* programPath, const char* name, uint8_t* image,
                                   size_t size) {
  if (IsOwnPath(programPath)) {
    const HMODULE own = GetModuleHandleW(nullptr);
    return own != nullptr ? CopyResource(own, name, image, size) : ResourceResult::kUnreadable;
  }
  const HMODULE module = LoadAsData(programPath);
  if (module == nullptr) return ResourceResult::kUnreadable;
  const ResourceResult result = CopyResource(module, name, image, size);
  FreeLibrary(module);
  return result;
}

ResourceResult WindowsReadDigestRecord(const char* programPath, char* text, size_t capacity,
                                       size_t* length) {
  *length = 0;
  const bool own = IsOwnPath(programPath);
  const HMODULE module = own ? GetModuleHandleW(nullptr) : LoadAsData(programPath);
  if (module == nullptr) return ResourceResult::kUnreadable;
  ResourceResult result = ResourceResult::kOk;
  const HRSRC found = FindResourceA(module, kDigestRecordName, MAKEINTRESOURCEA(10));  // RT_RCDATA
  const DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
  if (found == nullptr) {
    result = ResourceResult::kMissing;
  } else if (size > capacity) {
    result = ResourceResult::kUnreadable;
  } else {
    const HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
      result = ResourceResult::kUnreadable;
    } else {
      std::memcpy(text, bytes, size);
      *length = size;
    }
  }
  if (!own) FreeLibrary(module);
  return result;
}
