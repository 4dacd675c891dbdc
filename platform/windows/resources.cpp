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

// The module whose resources are read: the running program's own, or another executable loaded
// as data and released when the read is done.
class ResourceModule {
 public:
  explicit ResourceModule(const char* programPath)
      : own_(IsOwnPath(programPath)),
        module_(own_ ? GetModuleHandleW(nullptr) : LoadAsData(programPath)) {}
  ~ResourceModule() {
    if (!own_ && module_ != nullptr) FreeLibrary(module_);
  }
  ResourceModule(const ResourceModule&) = delete;
  ResourceModule& operator=(const ResourceModule&) = delete;
  HMODULE get() const { return module_; }

 private:
  bool own_;
  HMODULE module_;
};

// The RT_RCDATA resource name of module: its size once found, and its bytes when they load.
ResourceResult LocateResource(HMODULE module, const char* name, const void** bytes, DWORD* size) {
  const HRSRC found = FindResourceA(module, name, MAKEINTRESOURCEA(10));  // RT_RCDATA
  if (found == nullptr) return ResourceResult::kMissing;
  *size = SizeofResource(module, found);
  const HGLOBAL loaded = LoadResource(module, found);
  *bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  return *bytes != nullptr ? ResourceResult::kOk : ResourceResult::kUnreadable;
}

}  // namespace

ResourceResult WindowsReadResource(const char* programPath, const char* name, uint8_t* image,
                                   size_t size) {
  const ResourceModule module(programPath);
  if (module.get() == nullptr) return ResourceResult::kUnreadable;
  const void* bytes = nullptr;
  DWORD found = 0;
  const ResourceResult located = LocateResource(module.get(), name, &bytes, &found);
  if (located == ResourceResult::kMissing) return located;
  if (found < size) return ResourceResult::kShort;
  if (located != ResourceResult::kOk) return located;
  std::memcpy(image, bytes, size);
  return ResourceResult::kOk;
}

ResourceResult WindowsReadDigestRecord(const char* programPath, char* text, size_t capacity,
                                       size_t* length) {
  *length = 0;
  const ResourceModule module(programPath);
  if (module.get() == nullptr) return ResourceResult::kUnreadable;
  const void* bytes = nullptr;
  DWORD found = 0;
  const ResourceResult located = LocateResource(module.get(), kDigestRecordName, &bytes, &found);
  if (located == ResourceResult::kMissing) return located;
  if (found > capacity) return ResourceResult::kUnreadable;
  if (located != ResourceResult::kOk) return located;
  std::memcpy(text, bytes, found);
  *length = found;
  return ResourceResult::kOk;
}
