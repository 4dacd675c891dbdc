// Fields of more than one byte, packed and read whatever the host's own byte order: the driver
// records and the recorder's replies are little-endian, the storage records big-endian.
#pragma once

#include <cstdint>

inline uint16_t ReadLittleEndian16(const uint8_t* bytes) {
  // Example: the bytes 0x34 0x12 read as 0x1234.
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline uint32_t ReadLittleEndian32(const uint8_t* bytes) {
  // Each byte is widened to uint32_t before it is shifted, so the shift by 24 of a byte with its
  // top bit set cannot overflow a signed int.
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
inline void WriteLittleEndian16(uint16_t value, uint8_t* bytes) {
  // The casts keep only the low 8 bits: 0x1234 is written as 0x34 and then 0x12.
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}
inline void WriteLittleEndian32(uint32_t value, uint8_t* bytes) {
  // The low half goes to bytes 0-1 and the high half to bytes 2-3, each low byte first.
  WriteLittleEndian16(static_cast<uint16_t>(value), bytes);
  WriteLittleEndian16(static_cast<uint16_t>(value >> 16), bytes + 2);
}

inline uint16_t ReadBigEndian16(const uint8_t* bytes) {
  // The first byte is the most significant: 0x12 0x34 reads as 0x1234.
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}
inline uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}
inline void WriteBigEndian16(uint16_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}
inline void WriteBigEndian32(uint32_t value, uint8_t* bytes) {
  // The high half comes first: 0x12345678 is written as 12 34 56 78.
  WriteBigEndian16(static_cast<uint16_t>(value >> 16), bytes);
  WriteBigEndian16(static_cast<uint16_t>(value), bytes + 2);
}
