/*
 * Checks a request against the command set, and the storage record it carries, returning a refusal
 * text or null. SimCommandSetRefusal looks up the request's row and tests the direction, the
 * length, the index and then the value by the row's kind. SimRecordRefusal checks a page or erase
 * record field by field, at the offsets that PackStoragePageRequest and PackStorageEraseRequest
 * write. The first rule broken decides the text.
 */
#include "sim/sim_command_rules.h"

#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"

namespace {

// These offsets match the packing in protocol/storage.cpp; the page count's and first page's
// offsets sit in the header.
constexpr size_t kPageRecordUnit = 0;
constexpr size_t kPageRecordPageSize = 1;
constexpr size_t kPageRecordWordA = 3;
constexpr size_t kPageRecordZeros = 5;
constexpr size_t kPageRecordWordB = 7;
constexpr size_t kPageRecordWordC = 17;
constexpr size_t kEraseRecordUnit = 0;

const char* PageRecordRefusal(const uint8_t* data) {
  if (data[kPageRecordUnit] != 0) return "page record: unit is not 0";
  if (ReadBigEndian16(data + kPageRecordPageSize) != kStoragePageSize)
    return "page record: page size is not 2112";
  if (ReadBigEndian16(data + kPageRecordWordA) != 1 ||
      ReadBigEndian16(data + kPageRecordWordB) != 1 ||
      ReadBigEndian16(data + kPageRecordWordC) != 0)
    return "page record: fixed words are not 1, 1, 0";
  if (ReadBigEndian16(data + kPageRecordZeros) != 0) return "page record: reserved bytes are not 0";
  const uint32_t count = ReadBigEndian32(data + kSimPageRecordCount);
  const uint32_t first = ReadBigEndian32(data + kSimPageRecordFirst);
  // first is checked before the subtraction, and count is compared against the room left, so first
  // + count is never computed and cannot wrap. With 1000 pages and first 990, count 10 passes and
  // count 11 is refused.
  if (count == 0 || first >= kSimStoragePages || count > kSimStoragePages - first)
    return "page record: pages outside the storage";
  return nullptr;
}

const char* EraseRecordRefusal(const uint8_t* data) {
  if (data[kEraseRecordUnit] != 0) return "erase record: unit is not 0";
  const uint32_t first = ReadBigEndian32(data + kSimEraseRecordFirst);
  // Alignment is checked before range. Page 320, block 5, passes; page 330 is refused as not
  // starting a block.
  if (first % kStoragePagesPerBlock != 0) return "erase record: not the first page of a block";
  if (first >= kSimStoragePages) return "erase record: block outside the storage";
  return nullptr;
}

// The values a request may carry, as its row in the command set says: an address within the
// model's code memory, a chunk or a page of the programmed pages, or 0.
const char* ValueRefusal(const CommandRow& row, uint16_t value, uint16_t length) {
  switch (row.value) {
    case RequestValue::kCodeAddress:  // its data stage within code memory
      // The value is widened before the length is added, so 0xFFFF plus a length cannot wrap. The
      // data stage must end at or before kSimCodeMemorySize.
      if (static_cast<uint32_t>(value) + length > kSimCodeMemorySize) return "wrong value";
      break;
    case RequestValue::kCodeChunk:  // a chunk of pages 0 to 20
      if (value % kCodeChunkSize != 0 || value >= kProgrammedCodeSize) return "wrong value";
      break;
    case RequestValue::kCodePage:  // one of pages 0 to 20
      if (value % kCodePageSize != 0 || value >= kProgrammedCodeSize) return "wrong value";
      break;
    case RequestValue::kZero:
      if (value != 0) return "wrong value";
      break;
  }
  return nullptr;
}

}  // namespace

const char* SimCommandSetRefusal(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length) {
  const CommandRow* row = FindCommand(request);
  if (row == nullptr) return "unknown request";
  // The checks go in a fixed order: unknown request, direction, length, index, value. Only the
  // first failure is reported.
  if (direction != row->direction) return "wrong direction";
  if (length != row->length) return "wrong length";
  if (index != 0) return "index is not 0";
  return ValueRefusal(*row, value, length);
}

const char* SimRecordRefusal(uint8_t request, const uint8_t* data) {
  // Every other request carries no record, so it is never refused here.
  if (request == kStorageReadPages || request == kStorageWritePages) return PageRecordRefusal(data);
  if (request == kStorageEraseBlock) return EraseRecordRefusal(data);
  return nullptr;
}
