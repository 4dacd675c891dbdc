// Console output and the program's only key input.
#pragma once

#include <cstdint>

inline constexpr uint16_t kKeyEsc = 27;

// One formatted message, written in one piece to standard output.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One formatted message to standard error.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

uint16_t ReadKey();
bool KeyAvailable();
