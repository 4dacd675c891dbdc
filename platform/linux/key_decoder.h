// Turns the bytes a terminal sends for one key press into the console's key codes: a character
// gives its code; a key without a character gives 0 and then its second code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/key_codes.h"

// Decodes the key at the start of bytes (count bytes available). complete says whether more
// bytes could still arrive for it (false: what is there is all there is). Returns the number of
// bytes used (0: wait for more), and the codes (one or two) in codes/codeCount.
size_t DecodeKey(const uint8_t* bytes, size_t count, bool complete, uint16_t codes[2],
                 int* codeCount);
