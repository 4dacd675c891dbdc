// Console output and the program's only key input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/step_failure.h"

inline constexpr uint16_t kKeyEsc = 27;

#if defined(__GNUC__)
#define VK_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define VK_PRINTF_FORMAT
#endif

// One formatted message, written in one piece to standard output.
void Print(const char* format, ...) VK_PRINTF_FORMAT;

// Text that the recorder gave, as the terminal may be shown it: its bytes up to the first zero byte
// (at most length), every control byte (0x01 to 0x1F, 0x7F to 0x9F; the second byte of a UTF-8 C1
// control among them) as '?', every other byte as it is, then a zero byte. shown holds length + 1
// bytes. Only the display changes: what is kept and written back are the recorder's own bytes.
void ShowableDeviceText(const uint8_t* text, size_t length, char* shown);

uint16_t ReadKey();
bool KeyAvailable();

// An end that has not asked for a key (the images unreadable, an option refused): where the
// console closes with the program, "Press any key to exit." on standard error and one key, so
// that the message before it can be read. Elsewhere nothing. Returns exitCode.
int EndKeepingMessageOnScreen(int exitCode);

// The name that begins every line that the program adds on standard error: "vkupdate" unless
// the program that runs the updater names itself (before the run).
void SetProgramName(const char* name);
const char* ProgramName();

// One line to standard error, on a line of its own also when standard output's last message left
// its line open ("Replacing firmware..."): it then begins with a line feed. Standard output's
// bytes are not touched.
void Tell(const char* format, ...) VK_PRINTF_FORMAT;
// Why the step that just ended "Failed" (or found no boot loader) failed, from the record it kept,
// and what to do next; nothing when it kept no failure.
void ShowStepFailure(const StepFailure& failure);
// The notice of a restart wait that goes long, with the longest time it may still take.
void TellRestartIsLong(uint64_t remainingMs);
