// Console output and the program's only key input.
#pragma once

#include <cstdint>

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
