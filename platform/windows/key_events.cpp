#include "platform/windows/key_events.h"

namespace {

// Virtual-key codes, as the system defines them.
constexpr uint16_t kVkBack = 0x08;
constexpr uint16_t kVkTab = 0x09;
constexpr uint16_t kVkReturn = 0x0D;
constexpr uint16_t kVkEscape = 0x1B;

bool IsModifierOrLock(uint16_t virtualKey) {
  switch (virtualKey) {
    case 0x10:
    case 0x11:
    case 0x12:  // Shift, Ctrl, Alt
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3:  // left and right Shift, Ctrl
    case 0xA4:
    case 0xA5:  // left and right Alt
    case 0x14:
    case 0x90:
    case 0x91:  // Caps Lock, Num Lock, Scroll Lock
    case 0x5B:
    case 0x5C:  // left and right Windows keys
      return true;
    default:
      return false;
  }
}

// Keys whose character the console may leave out (the Wine console does for Esc).
uint8_t ControlCharacterFor(uint16_t virtualKey) {
  switch (virtualKey) {
    case kVkEscape:
      return 27;
    case kVkReturn:
      return 13;
    case kVkTab:
      return 9;
    case kVkBack:
      return 8;
    default:
      return 0;
  }
}

// The console's second codes for the keys without a character. Function keys F11 and F12 and
// the keys of the cursor block have second codes that differ from their keyboard scan codes, so
// the table decides where it knows the key.
uint16_t SecondCodeFor(uint16_t virtualKey) {
  if (virtualKey >= 0x70 && virtualKey <= 0x7B) {  // VK_F1 to VK_F12
    return SecondCodeOfFunctionKey(virtualKey - 0x70 + 1);
  }
  switch (virtualKey) {
    case 0x26:
      return kSecondCodeUp;
    case 0x28:
      return kSecondCodeDown;
    case 0x25:
      return kSecondCodeLeft;
    case 0x27:
      return kSecondCodeRight;
    case 0x24:
      return kSecondCodeHome;
    case 0x23:
      return kSecondCodeEnd;
    case 0x21:
      return kSecondCodePageUp;
    case 0x22:
      return kSecondCodePageDown;
    case 0x2D:
      return kSecondCodeInsert;
    case 0x2E:
      return kSecondCodeDelete;
    case 0x0C:
      return kSecondCodeKeypadCenter;
    default:
      return 0;
  }
}

}  // namespace

int KeyCodesForEvent(const ConsoleKeyEvent& event, uint16_t codes[2]) {
  if (!event.keyDown || IsModifierOrLock(event.virtualKey)) return 0;
  uint8_t character = event.character;
  if (character == 0) character = ControlCharacterFor(event.virtualKey);
  if (character != 0) {
    codes[0] = character;
    return 1;
  }
  uint16_t second = SecondCodeFor(event.virtualKey);
  if (second == 0) second = event.scanCode & 0xFF;
  if (second == 0) second = kSecondCodeUnknown;
  codes[0] = 0;
  codes[1] = second;
  return 2;
}
