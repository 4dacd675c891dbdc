// Loaded ahead of a program under test: Ctrl+G read from the terminal sends the program into a
// runaway recursion right there, which overflows its stack as a real one would.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

constexpr char kOverflowKey = '\x07';
// Far beyond any stack: the recursion ends by the overflow, not by the limit.
volatile int gDepthLimit = 1 << 30;

__attribute__((noinline)) int Deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= gDepthLimit) return frame[0];
  return Deeper(depth + 1) + frame[0];  // not a tail call: every frame stays
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const ReadFunction real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  const ssize_t got = real(fd, buffer, count);
  if (got > 0 && isatty(fd) &&
      std::memchr(buffer, kOverflowKey, static_cast<size_t>(got)) != nullptr) {
    (void)Deeper(0);
  }
  return got;
}
