// Bytes as hexadecimal text, as the state file and the options write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Two lower-case digits a byte, in order.
std::string ToHex(const uint8_t* bytes, size_t size);
// Exactly size * 2 digits of either case; false (bytes undefined) for any other text.
bool FromHex(const std::string& text, uint8_t* bytes, size_t size);
