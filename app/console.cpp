#include "app/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/host_services.h"

namespace {

void Emit(void (*write)(const char*, size_t), const char* format, va_list arguments) {
  char message[1024];
  const int length = std::vsnprintf(message, sizeof(message), format, arguments);
  if (length <= 0) return;
  const size_t size = static_cast<size_t>(length) < sizeof(message) ? static_cast<size_t>(length)
                                                                    : sizeof(message) - 1;
  write(message, size);
}

}  // namespace

void Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Emit(Host().writeOutput, format, arguments);
  va_end(arguments);
}

uint16_t ReadKey() {
  const uint16_t first = Host().readKeyCode();
  if (first != 0) return first;
  const uint16_t second = Host().readKeyCode();
  return static_cast<uint16_t>(second << 8);
}

bool KeyAvailable() {
  return Host().keyWaiting();
}
