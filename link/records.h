// Byte-exact driver records, packed little-endian whatever the host's byte order.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"
#include "platform/byte_order.h"

inline constexpr uint8_t kDirectionOut = 0;
inline constexpr uint8_t kDirectionIn = 1;

void PackVendorRequestBlock(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t block[kVendorRequestBlockSize]);
void PackPipeBlock(uint8_t pipe, uint8_t block[kPipeBlockSize]);
