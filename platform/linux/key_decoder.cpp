#include "platform/linux/key_decoder.h"

namespace {

constexpr uint8_t kEsc = 0x1B;

uint16_t SecondCodeForFinal(uint8_t final) {
  switch (final) {
    case 'A':
      return 0x48;  // Up
    case 'B':
      return 0x50;  // Down
    case 'C':
      return 0x4D;  // Right
    case 'D':
      return 0x4B;  // Left
    case 'H':
      return 0x47;  // Home
    case 'F':
      return 0x4F;  // End
    case 'P':
      return 0x3B;  // F1
    case 'Q':
      return 0x3C;  // F2
    case 'R':
      return 0x3D;  // F3
    case 'S':
      return 0x3E;  // F4
    default:
      return kUnknownKeySecondCode;
  }
}

uint16_t SecondCodeForNumber(unsigned number) {
  switch (number) {
    case 1:
    case 7:
      return 0x47;  // Home
    case 2:
      return 0x52;  // Insert
    case 3:
      return 0x53;  // Delete
    case 4:
    case 8:
      return 0x4F;  // End
    case 5:
      return 0x49;  // Page Up
    case 6:
      return 0x51;  // Page Down
    case 11:
      return 0x3B;  // F1 to F5
    case 12:
      return 0x3C;
    case 13:
      return 0x3D;
    case 14:
      return 0x3E;
    case 15:
      return 0x3F;
    case 17:
      return 0x40;  // F6 to F10
    case 18:
      return 0x41;
    case 19:
      return 0x42;
    case 20:
      return 0x43;
    case 21:
      return 0x44;
    case 23:
      return 0x85;  // F11
    case 24:
      return 0x86;  // F12
    default:
      return kUnknownKeySecondCode;
  }
}

size_t Special(uint16_t second, size_t used, uint16_t codes[2], int* codeCount) {
  codes[0] = 0;
  codes[1] = second;
  *codeCount = 2;
  return used;
}

}  // namespace

size_t DecodeKey(const uint8_t* bytes, size_t count, bool complete, uint16_t codes[2],
                 int* codeCount) {
  *codeCount = 0;
  if (count == 0) return 0;
  if (bytes[0] == 0) {
    // Ctrl+@ sends a NUL byte; a code of 0 would make the next key its second half, so it is a
    // whole key without a character, as the console gives it (second code 3).
    return Special(0x03, 1, codes, codeCount);
  }
  if (bytes[0] != kEsc) {
    codes[0] = bytes[0];
    *codeCount = 1;
    return 1;
  }
  if (count == 1) {
    if (!complete) return 0;
    codes[0] = kEsc;  // a lone Esc
    *codeCount = 1;
    return 1;
  }
  const uint8_t kind = bytes[1];
  if (kind == kEsc) {  // Esc pressed twice: the first one stands alone
    codes[0] = kEsc;
    *codeCount = 1;
    return 1;
  }
  if (kind == 'O') {  // SS3: one final byte, perhaps after modifier digits
    size_t i = 2;
    while (i < count && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
    if (i >= count) return complete ? Special(kUnknownKeySecondCode, count, codes, codeCount) : 0;
    return Special(SecondCodeForFinal(bytes[i]), i + 1, codes, codeCount);
  }
  if (kind == '[') {
    if (count >= 3 && bytes[2] == '[') {  // the Linux console's F1 to F5: ESC [ [ A to E
      if (count < 4) return complete ? Special(kUnknownKeySecondCode, count, codes, codeCount) : 0;
      const uint8_t letter = bytes[3];
      const uint16_t second = letter >= 'A' && letter <= 'E'
                                  ? static_cast<uint16_t>(0x3B + (letter - 'A'))
                                  : kUnknownKeySecondCode;
      return Special(second, 4, codes, codeCount);
    }
    size_t i = 2;
    unsigned firstNumber = 0;
    bool inFirst = true;
    while (i < count && bytes[i] >= 0x20 && bytes[i] <= 0x3F) {
      if (bytes[i] >= '0' && bytes[i] <= '9' && inFirst) {
        firstNumber = firstNumber * 10 + (bytes[i] - '0');
        if (firstNumber > 1000) firstNumber = 1000;
      } else {
        inFirst = false;
      }
      ++i;
    }
    if (i >= count) return complete ? Special(kUnknownKeySecondCode, count, codes, codeCount) : 0;
    const uint8_t final = bytes[i];
    if (final < 0x40 || final > 0x7E) {  // not a sequence after all: drop what was read
      return Special(kUnknownKeySecondCode, i, codes, codeCount);
    }
    const uint16_t second =
        final == '~' ? SecondCodeForNumber(firstNumber) : SecondCodeForFinal(final);
    return Special(second, i + 1, codes, codeCount);
  }
  // Esc followed by a character (Alt with a key): one key without a known meaning.
  return Special(kUnknownKeySecondCode, 2, codes, codeCount);
}
