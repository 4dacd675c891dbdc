// The Windows console's key events turned into key codes: the same codes as the terminal keys on
// Linux, also for the events that the Wine console sends (Esc without its character).
#include "platform/windows/key_events.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row of the table: an event, the codes it must give, and `what`, which is printed with a
// failing row so the case is named.
struct KeyCase {
  const char* what;
  // Fields in the order the second test builds them: key down, virtual key, scan code, character.
  ConsoleKeyEvent event;
  // Empty for an event that is skipped, one code for a character, two for a key without one: 0,
  // then a second code.
  std::vector<uint16_t> codes;
};

// Names for the first field of each event, so a row reads as a press or a release.
constexpr bool kDown = true;
constexpr bool kUp = false;

// The F11 and F12 rows show that the second code need not be the scan code: scan code 0x57 gives
// 0x85.
const KeyCase kCases[] = {
    {"a letter gives its character", {kDown, 0x59, 0x15, 'y'}, {'y'}},
    {"a capital letter", {kDown, 0x4C, 0x26, 'L'}, {'L'}},
    {"Esc with its character", {kDown, 0x1B, 0x01, 27}, {27}},
    {"Esc without its character, as the Wine console sends it", {kDown, 0x1B, 0x01, 0}, {27}},
    {"Ctrl+C read with processed input off", {kDown, 0x43, 0x2E, 3}, {3}},
    {"Enter", {kDown, 0x0D, 0x1C, '\r'}, {13}},
    {"a character above 127 is not sign-extended",
     {kDown, 0xDE, 0x28, static_cast<uint8_t>(0xE9)},
     {0xE9}},
    {"F1", {kDown, 0x70, 0x3B, 0}, {0, 0x3B}},
    {"F10", {kDown, 0x79, 0x44, 0}, {0, 0x44}},
    {"F11 has a second code other than its scan code", {kDown, 0x7A, 0x57, 0}, {0, 0x85}},
    {"F12", {kDown, 0x7B, 0x58, 0}, {0, 0x86}},
    {"Up", {kDown, 0x26, 0x48, 0}, {0, 0x48}},
    {"Down", {kDown, 0x28, 0x50, 0}, {0, 0x50}},
    {"Left", {kDown, 0x25, 0x4B, 0}, {0, 0x4B}},
    {"Right", {kDown, 0x27, 0x4D, 0}, {0, 0x4D}},
    {"Home", {kDown, 0x24, 0x47, 0}, {0, 0x47}},
    {"End", {kDown, 0x23, 0x4F, 0}, {0, 0x4F}},
    {"Page Up", {kDown, 0x21, 0x49, 0}, {0, 0x49}},
    {"Page Down", {kDown, 0x22, 0x51, 0}, {0, 0x51}},
    {"Insert", {kDown, 0x2D, 0x52, 0}, {0, 0x52}},
    {"Delete", {kDown, 0x2E, 0x53, 0}, {0, 0x53}},
    {"Up reported without a scan code", {kDown, 0x26, 0, 0}, {0, 0x48}},
    {"another key without a character gives its scan code", {kDown, 0x5D, 0x5D, 0}, {0, 0x5D}},
    {"Ctrl+2 gives 0 and the key's scan code", {kDown, 0x32, 0x03, 0}, {0, 0x03}},
    {"a key without character or scan code still gives a second code",
     {kDown, 0xFF, 0, 0},
     {0, 0xFF}},
    {"a key release is skipped", {kUp, 0x59, 0x15, 'y'}, {}},
    {"the release of Esc is skipped", {kUp, 0x1B, 0x01, 0}, {}},
    {"Shift alone is skipped", {kDown, 0x10, 0x2A, 0}, {}},
    {"Ctrl alone is skipped", {kDown, 0x11, 0x1D, 0}, {}},
    {"Alt alone is skipped", {kDown, 0x12, 0x38, 0}, {}},
    {"right Alt alone is skipped", {kDown, 0xA5, 0x38, 0}, {}},
    {"Caps Lock is skipped", {kDown, 0x14, 0x3A, 0}, {}},
};

TEST(WindowsKeyEvents, GiveTheConsoleKeyCodes) {
  for (const KeyCase& keyCase : kCases) {
    // Filled with 0xDEAD, so a count that claims a slot the call never wrote fails with 0xDEAD
    // instead of passing on an old value.
    uint16_t codes[2] = {0xDEAD, 0xDEAD};
    // Only the first count slots are compared with the row's codes.
    const int count = KeyCodesForEvent(keyCase.event, codes);
    EXPECT_EQ(std::vector<uint16_t>(codes, codes + count), keyCase.codes) << keyCase.what;
  }
}

TEST(WindowsKeyEvents, SecondCodeIsNeverZero) {
  // Every virtual key from 1 to 255, each with no scan code, one beyond a byte (0x100) and an
  // ordinary one.
  for (uint16_t virtualKey = 1; virtualKey < 0x100; ++virtualKey) {
    for (uint16_t scanCode : {uint16_t{0}, uint16_t{0x100}, uint16_t{0x45}}) {
      uint16_t codes[2] = {};
      const int count = KeyCodesForEvent({true, virtualKey, scanCode, 0}, codes);
      // Events that give no code or one are not checked here; for two codes, the first must be 0
      // and the second within 1 to 255.
      if (count == 2) {
        EXPECT_EQ(codes[0], 0) << virtualKey;
        EXPECT_NE(codes[1], 0) << "virtual key " << virtualKey << " scan code " << scanCode;
        EXPECT_LE(codes[1], 0xFF);
      }
    }
  }
}

}  // namespace
