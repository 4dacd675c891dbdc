// The second codes of keys that produce no character: the console key read gives 0 and then one
// of these. The Windows console and the Linux terminal layer both produce exactly these codes.
#pragma once

#include <cstdint>

inline constexpr uint16_t kSecondCodeCtrlAt = 0x03;
inline constexpr uint16_t kSecondCodeF1 = 0x3B;   // F1 to F10 are consecutive
inline constexpr uint16_t kSecondCodeF11 = 0x85;  // F11 and F12 are consecutive
inline constexpr uint16_t kSecondCodeHome = 0x47;
inline constexpr uint16_t kSecondCodeUp = 0x48;
inline constexpr uint16_t kSecondCodePageUp = 0x49;
inline constexpr uint16_t kSecondCodeLeft = 0x4B;
inline constexpr uint16_t kSecondCodeKeypadCenter = 0x4C;
inline constexpr uint16_t kSecondCodeRight = 0x4D;
inline constexpr uint16_t kSecondCodeEnd = 0x4F;
inline constexpr uint16_t kSecondCodeDown = 0x50;
inline constexpr uint16_t kSecondCodePageDown = 0x51;
inline constexpr uint16_t kSecondCodeInsert = 0x52;
inline constexpr uint16_t kSecondCodeDelete = 0x53;
// A key the program cannot name: no prompt accepts it and it is never taken for Esc.
inline constexpr uint16_t kSecondCodeUnknown = 0xFF;

// What the key read gives once no key can ever come (no terminal or console, or its input
// ended): Esc, which ends the wait for the recorder and declines every prompt, so that nothing
// waits for a key that cannot come.
inline constexpr uint16_t kEndOfKeysCode = 27;

inline constexpr uint16_t SecondCodeOfFunctionKey(int number) {
  return number <= 10 ? static_cast<uint16_t>(kSecondCodeF1 + number - 1)
                      : static_cast<uint16_t>(kSecondCodeF11 + number - 11);
}
