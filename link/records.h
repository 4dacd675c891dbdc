// Byte-exact driver records, packed little-endian whatever the host's byte order.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"

inline constexpr uint8_t kDirectionOut = 0;
inline constexpr uint8_t kDirectionIn = 1;

void PackVendorRequestBlock(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t block[kVendorRequestBlockSize]);
void PackPipeBlock(uint8_t pipe, uint8_t block[kPipeBlockSize]);

inline uint16_t ReadLittleEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline uint32_t ReadLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
inline void WriteLittleEndian16(uint16_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}
