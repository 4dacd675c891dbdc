// Turns one console input event into the key codes of the console key read: a key press with a
// character gives its code; a key press without one gives 0 and then the key's second code
// (F1 0x3B, Up 0x48 ...), the same codes as the terminal keys on Linux. Kept free of the system
// headers so that the mapping builds and is tested on every platform.
#pragma once

#include <cstdint>

#include "platform/key_codes.h"

// The fields of a console KEY_EVENT_RECORD that decide the codes.
struct ConsoleKeyEvent {
  bool keyDown;
  uint16_t virtualKey;  // VK_ code
  uint16_t scanCode;    // wVirtualScanCode
  uint8_t character;    // uChar.AsciiChar, in the console's input code page; 0 when none
};

// Writes the codes for event into codes and returns how many there are: 0 when the key read
// skips the event (a release, or Shift, Ctrl, Alt or a lock key pressed alone), else 1 or 2.
int KeyCodesForEvent(const ConsoleKeyEvent& event, uint16_t codes[2]);
