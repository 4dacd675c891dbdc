// Any bytes from the terminal: every key is decoded into one or two codes, never more bytes are
// used than there are, and once no more bytes can come every byte is used up. Esc before a byte
// that cannot continue a sequence is Esc alone.
#include <cstdint>
#include <cstdlib>

#include "platform/linux/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t position = 0;
  while (position < size) {
    uint16_t codes[2] = {0, 0};
    int count = -1;
    size_t used = DecodeKey(data + position, size - position, false, codes, &count);
    if (used == 0) used = DecodeKey(data + position, size - position, true, codes, &count);
    if (used == 0 || used > size - position) std::abort();
    if (count < 0 || count > 2) std::abort();
    if (count == 2 && (codes[0] != 0 || codes[1] == 0)) std::abort();
    const uint8_t* key = data + position;
    if (size - position >= 2 && key[0] == 0x1B && key[1] != '[' && key[1] != 'O' &&
        (used != 1 || count != 1 || codes[0] != 0x1B)) {
      std::abort();
    }
    position += used;
  }
  return 0;
}
