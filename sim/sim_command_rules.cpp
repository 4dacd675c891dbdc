#include "sim/sim_command_rules.h"

#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"

namespace {

constexpr size_t kPageRecordUnit = 0;
constexpr size_t kPageRecordPageSize = 1;
constexpr size_t kPageRecordWordA = 3;
constexpr size_t kPageRecordZeros = 5;
constexpr size_t kPageRecordWordB = 7;
constexpr size_t kPageRecordWordC = 17;
constexpr size_t kEraseRecordUnit = 0;

// One row of the command set: the only direction and length that a request takes.
struct CommandRule {
  uint8_t request;
  uint8_t direction;
  uint16_t length;
};

constexpr CommandRule kCommandSet[] = {
    {kReadCodeMemory, kDirectionIn, kCodeMemoryReplySize},
    {kWriteCodeMemory, kDirectionOut, kCodeChunkSize},
    {kEraseCodePage, kDirectionIn, kSimErasePageReplySize},
    {kRestartRecorder, kDirectionIn, 0},
    {kGetBootLoaderVersion, kDirectionIn, sizeof(VersionWord)},
    {kFirmwareLoadDone, kDirectionIn, kSimLoadReplySize},
    {kPostUpdateRequest, kDirectionIn, kSimLoadReplySize},
    {kGetSerialNumber, kDirectionIn, kSerialNumberSize},
    {kSetSerialNumber, kDirectionOut, kSerialNumberSize},
    {kConfirmBootLoader, kDirectionIn, 1},
    {kGetFirmwareVersion, kDirectionIn, sizeof(VersionWord)},
    {kStorageEraseBlock, kDirectionOut, kStorageEraseRequestSize},
    {kStorageGetStatus, kDirectionIn, 1},
    {kStorageReadPages, kDirectionOut, kStoragePageRequestSize},
    {kStorageWritePages, kDirectionOut, kStoragePageRequestSize},
};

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
  if (count == 0 || first >= kSimStoragePages || count > kSimStoragePages - first)
    return "page record: pages outside the storage";
  return nullptr;
}

const char* EraseRecordRefusal(const uint8_t* data) {
  if (data[kEraseRecordUnit] != 0) return "erase record: unit is not 0";
  const uint32_t first = ReadBigEndian32(data + kSimEraseRecordFirst);
  if (first % kStoragePagesPerBlock != 0) return "erase record: not the first page of a block";
  if (first >= kSimStoragePages) return "erase record: block outside the storage";
  return nullptr;
}

// The values a request may carry: an address for the code-memory requests, 0 for the others.
const char* ValueRefusal(uint8_t request, uint16_t value, uint16_t length) {
  switch (request) {
    case kReadCodeMemory:  // any 64 bytes within code memory
      if (static_cast<uint32_t>(value) + length > kSimCodeMemorySize) return "wrong value";
      break;
    case kWriteCodeMemory:  // a chunk of pages 0 to 20
      if (value % kCodeChunkSize != 0 || value >= kProgrammedCodeSize) return "wrong value";
      break;
    case kEraseCodePage:  // one of pages 0 to 20
      if (value % kCodePageSize != 0 || value >= kProgrammedCodeSize) return "wrong value";
      break;
    default:
      if (value != 0) return "wrong value";
      break;
  }
  return nullptr;
}

}  // namespace

const char* SimCommandSetRefusal(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length) {
  const CommandRule* rule = nullptr;
  for (const CommandRule& row : kCommandSet)
    if (row.request == request) rule = &row;
  if (rule == nullptr) return "unknown request";
  if (direction != rule->direction) return "wrong direction";
  if (length != rule->length) return "wrong length";
  if (index != 0) return "index is not 0";
  return ValueRefusal(request, value, length);
}

const char* SimRecordRefusal(uint8_t request, const uint8_t* data) {
  if (request == kStorageReadPages || request == kStorageWritePages) return PageRecordRefusal(data);
  if (request == kStorageEraseBlock) return EraseRecordRefusal(data);
  return nullptr;
}
