#include "platform/linux/key_decoder.h"

namespace {

constexpr uint8_t kEsc = 0x1B;

// The final byte of ESC [ x and ESC O x.
uint16_t SecondCodeForFinal(uint8_t final) {
  switch (final) {
    case 'A':
      return kSecondCodeUp;
    case 'B':
      return kSecondCodeDown;
    case 'C':
      return kSecondCodeRight;
    case 'D':
      return kSecondCodeLeft;
    case 'E':
      return kSecondCodeKeypadCenter;
    case 'H':
      return kSecondCodeHome;
    case 'F':
      return kSecondCodeEnd;
    case 'P':
      return SecondCodeOfFunctionKey(1);
    case 'Q':
      return SecondCodeOfFunctionKey(2);
    case 'R':
      return SecondCodeOfFunctionKey(3);
    case 'S':
      return SecondCodeOfFunctionKey(4);
    default:
      return kSecondCodeUnknown;
  }
}

// The number of ESC [ n ~.
uint16_t SecondCodeForNumber(unsigned number) {
  switch (number) {
    case 1:
    case 7:
      return kSecondCodeHome;
    case 2:
      return kSecondCodeInsert;
    case 3:
      return kSecondCodeDelete;
    case 4:
    case 8:
      return kSecondCodeEnd;
    case 5:
      return kSecondCodePageUp;
    case 6:
      return kSecondCodePageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return SecondCodeOfFunctionKey(static_cast<int>(number) - 10);  // F1 to F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return SecondCodeOfFunctionKey(static_cast<int>(number) - 11);  // F6 to F10
    case 23:
      return SecondCodeOfFunctionKey(11);
    case 24:
      return SecondCodeOfFunctionKey(12);
    default:
      return kSecondCodeUnknown;
  }
}

size_t Special(uint16_t second, size_t used, uint16_t codes[2], int* codeCount) {
  codes[0] = 0;
  codes[1] = second;
  *codeCount = 2;
  return used;
}

size_t Character(uint8_t code, uint16_t codes[2], int* codeCount) {
  codes[0] = code;
  *codeCount = 1;
  return 1;
}

// A sequence cut short: wait for the rest while it may still come, else drop what there is.
size_t Unfinished(size_t count, bool complete, uint16_t codes[2], int* codeCount) {
  return complete ? Special(kSecondCodeUnknown, count, codes, codeCount) : 0;
}

// SS3 (ESC O): one final byte, perhaps after modifier digits.
size_t DecodeSs3(const uint8_t* bytes, size_t count, bool complete, uint16_t codes[2],
                 int* codeCount) {
  size_t i = 2;
  while (i < count && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
  if (i >= count) return Unfinished(count, complete, codes, codeCount);
  return Special(SecondCodeForFinal(bytes[i]), i + 1, codes, codeCount);
}

// The Linux console's F1 to F5: ESC [ [ A to E.
size_t DecodeConsoleFunctionKey(const uint8_t* bytes, size_t count, bool complete,
                                uint16_t codes[2], int* codeCount) {
  if (count < 4) return Unfinished(count, complete, codes, codeCount);
  const uint8_t letter = bytes[3];
  const uint16_t second = letter >= 'A' && letter <= 'E' ? SecondCodeOfFunctionKey(letter - 'A' + 1)
                                                         : kSecondCodeUnknown;
  return Special(second, 4, codes, codeCount);
}

// CSI (ESC [): parameter bytes, of which the first number tells an ESC [ n ~ key, then one final
// byte.
size_t DecodeCsi(const uint8_t* bytes, size_t count, bool complete, uint16_t codes[2],
                 int* codeCount) {
  if (count >= 3 && bytes[2] == '[') {
    return DecodeConsoleFunctionKey(bytes, count, complete, codes, codeCount);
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
  if (i >= count) return Unfinished(count, complete, codes, codeCount);
  const uint8_t final = bytes[i];
  if (final < 0x40 || final > 0x7E) {  // not a sequence after all: drop what was read
    return Special(kSecondCodeUnknown, i, codes, codeCount);
  }
  const uint16_t second =
      final == '~' ? SecondCodeForNumber(firstNumber) : SecondCodeForFinal(final);
  return Special(second, i + 1, codes, codeCount);
}

}  // namespace

size_t DecodeKey(const uint8_t* bytes, size_t count, bool complete, uint16_t codes[2],
                 int* codeCount) {
  *codeCount = 0;
  if (count == 0) return 0;
  if (bytes[0] == 0) {
    // Ctrl+@ sends a NUL byte; a code of 0 would make the next key its second half, so it is a
    // whole key without a character, as the console gives it (second code 3).
    return Special(kSecondCodeCtrlAt, 1, codes, codeCount);
  }
  if (bytes[0] != kEsc) return Character(bytes[0], codes, codeCount);
  if (count == 1) return complete ? Character(kEsc, codes, codeCount) : 0;  // a lone Esc
  // Only '[' and 'O' continue a sequence: Esc typed before another key (Esc Esc, Esc q) is Esc on
  // its own, and the byte after it is the next key.
  if (bytes[1] == 'O') return DecodeSs3(bytes, count, complete, codes, codeCount);
  if (bytes[1] == '[') return DecodeCsi(bytes, count, complete, codes, codeCount);
  return Character(kEsc, codes, codeCount);
}
