// What the recorder's command set allows: each request's direction, length, value and index as
// its row in the command set (protocol/command_set.h) says, and the fields of the storage records
// that some requests carry. A request outside it is refused with no effect, as a real recorder
// stalls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/storage.h"
#include "sim/sim_device.h"

inline constexpr uint32_t kSimStoragePages = kSimStorageBlocks * kStoragePagesPerBlock;

// The storage records, big-endian in every field of more than one byte. The page record: unit,
// page size, a word of 1, two zero bytes, a word of 1, page count, first page, a word of 0.
inline constexpr size_t kSimPageRecordCount = 9;
inline constexpr size_t kSimPageRecordFirst = 13;
// The erase record: unit, then the first page of the block.
inline constexpr size_t kSimEraseRecordFirst = 1;

// Why the command set refuses a request by its code, direction, value, index and length, or null.
// The storage records' fields are checked apart, once their bytes are there.
const char* SimCommandSetRefusal(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length);
// Why the storage record that a request carries is refused, or null (also for a request that
// carries none).
const char* SimRecordRefusal(uint8_t request, const uint8_t* data);
