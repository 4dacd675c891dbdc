// Preloaded before umockdev's library in a program under test: opening the device node named by
// VKUPDATE_TEST_DENY_NODE fails with EACCES, as a node that the user may not open does. (A failed
// open of an emulated node cannot come from the file's mode itself: umockdev keeps a record of
// every trapped open, failed ones included, and gives up after a few dozen.)
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

bool Denied(const char* path) {
  const char* node = std::getenv("VKUPDATE_TEST_DENY_NODE");
  return node != nullptr && path != nullptr && std::strcmp(path, node) == 0;
}

int Forward(const char* name, const char* path, int flags, int mode) {
  const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(path, flags, mode);
}

int ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, int) : 0;
}

}  // namespace

namespace {

// Every name of the call goes through here: the denied node fails, the rest goes on.
int OpenUnlessDenied(const char* name, const char* path, int flags, int mode) {
  if (Denied(path)) {
    errno = EACCES;
    return -1;
  }
  return Forward(name, path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenUnlessDenied("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenUnlessDenied("open64", path, flags, mode);
}

// The form that fortified callers use when the flags are not known at compile time.
extern "C" int __open_2(const char* path, int flags) {
  return OpenUnlessDenied("__open_2", path, flags, 0);
}
