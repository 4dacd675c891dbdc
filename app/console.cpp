/*
 * Writes the program's formatted messages to the host's standard output and standard error
 * writers, and reads keys through the host. Print and Tell both format through Emit, which records
 * whether standard output's last message left its line open; Tell reads that flag so that an error
 * line never continues a line such as "Replacing firmware...". The program name set here begins
 * every standard-error line the other files build.
 */
#include "app/console.h"

#include <cstdarg>
#include <cstdio>

#include "app/step_failure_text.h"
#include "platform/host_services.h"
#include "protocol/step_failure.h"

namespace {

// Whether standard output's last message ended without a line feed.
bool gLineOpen = false;
// SetProgramName keeps the caller's pointer, not a copy, so the text it names must stay valid
// while messages are written.
const char* gProgramName = "vkupdate";

void Emit(void (*write)(const char*, size_t), const char* format, va_list arguments) {
  char message[1024];
  const int length = std::vsnprintf(message, sizeof(message), format, arguments);
  if (length <= 0) return;
  // vsnprintf returns the full length even when it cuts, e.g. 1500 for a longer message, so the
  // size becomes 1023, the bytes actually in the buffer.
  const size_t size = static_cast<size_t>(length) < sizeof(message) ? static_cast<size_t>(length)
                                                                    : sizeof(message) - 1;
  write(message, size);
  // Only standard output's writes change the flag, found by comparing the writer's function
  // pointer with the host's current one.
  if (write == Host().writeOutput) gLineOpen = message[size - 1] != '\n';
}

}  // namespace

void Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Emit(Host().writeOutput, format, arguments);
  va_end(arguments);
}

void SetProgramName(const char* name) {
  gProgramName = name;
}

const char* ProgramName() {
  return gProgramName;
}

void Tell(const char* format, ...) {
  if (gLineOpen) Host().writeError("\n", 1);
  va_list arguments;
  va_start(arguments, format);
  Emit(Host().writeError, format, arguments);
  va_end(arguments);
}

void ShowStepFailure(const StepFailure& failure) {
  char line[256];
  if (FormatStepFailure(failure, gProgramName, line, sizeof(line)) > 0) Tell("%s", line);
}

void TellRestartIsLong(uint64_t remainingMs) {
  // Rounds up to whole seconds: 1001 ms gives (1001 + 999) / 1000 = 2 s, and 0 ms gives 0 s.
  Tell("%s: the recorder is restarting; keep it plugged in. Waiting at most %u s more.\n",
       gProgramName, static_cast<unsigned>((remainingMs + 999) / 1000));
}

void ShowableDeviceText(const uint8_t* text, size_t length, char* shown) {
  size_t i = 0;
  for (; i < length && text[i] != 0; ++i) {
    const uint8_t byte = text[i];
    const bool control = byte < 0x20 || (byte >= 0x7F && byte <= 0x9F);
    shown[i] = control ? '?' : static_cast<char>(byte);
  }
  // The terminator lands at index i, at most length, so shown needs length + 1 bytes.
  shown[i] = 0;
}

uint16_t ReadKey() {
  const uint16_t first = Host().readKeyCode();
  // A first code of 0 announces a two-part key; the second code is returned in the high byte, e.g.
  // 0x48 becomes 0x4800.
  if (first != 0) return first;
  const uint16_t second = Host().readKeyCode();
  return static_cast<uint16_t>(second << 8);
}

bool KeyAvailable() {
  return Host().keyWaiting();
}

int EndKeepingMessageOnScreen(int exitCode) {
  // A host without the consoleClosesAtEnd hook is treated as one whose console stays open.
  if (Host().consoleClosesAtEnd == nullptr || !Host().consoleClosesAtEnd()) return exitCode;
  Tell("Press any key to exit.\n");
  ReadKey();
  return exitCode;
}
