// Console output and the program's only key input.
#pragma once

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

uint16_t ReadKey();
bool KeyAvailable();

// One line to standard error, on a line of its own also when standard output's last message left
// its line open ("Replacing firmware..."): it then begins with a line feed. Standard output's
// bytes are not touched.
void Tell(const char* format, ...) VK_PRINTF_FORMAT;
// Why the step that just ended "Failed" (or found no boot loader) failed, from the record it kept,
// and what to do next; nothing when it kept no failure.
void ShowStepFailure(const StepFailure& failure);
// The notice of a restart wait that goes long, with the longest time it may still take.
void TellRestartIsLong(uint64_t remainingMs);
