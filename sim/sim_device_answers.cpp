#include "sim/sim_device_answers.h"

#include <cstring>

#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "sim/sim_command_rules.h"
#include "sim/sim_program_images.h"

namespace {

constexpr uint32_t kSerialAddress = kSerialCodeAddress + kSerialOffsetInCodeReply;  // 0x2A07
constexpr uint8_t kErased = 0xFF;  // what erased flash holds

// A request's data stage: the bytes sent (OUT), or the room for the reply (IN) that takes at most
// length bytes and says in replied how many it took.
struct DataStage {
  uint8_t* bytes;
  uint16_t length;
  uint16_t* replied;

  const char* Reply(const uint8_t* from, uint16_t count) const {
    const uint16_t n = count < length ? count : length;
    if (bytes != nullptr && n > 0) std::memcpy(bytes, from, n);
    *replied = n;
    return nullptr;
  }
};

// The versions and the serial number.
const char* AnswerIdentity(SimDevice* d, uint8_t request, const DataStage& stage) {
  switch (request) {
    case kGetFirmwareVersion:
      return stage.Reply(d->codeMemory + kSimFirmwareVersionAddress, sizeof(VersionWord));
    case kGetBootLoaderVersion: {
      uint8_t bytes[sizeof(VersionWord)];
      WriteLittleEndian16(d->bootLoaderVersion, bytes);
      return stage.Reply(bytes, sizeof(bytes));
    }
    case kGetSerialNumber:
      return stage.Reply(d->codeMemory + kSerialAddress, kSerialNumberSize);
    default:  // kSetSerialNumber
      std::memcpy(d->codeMemory + kSerialAddress, stage.bytes, kSerialNumberSize);
      return nullptr;
  }
}

const char* EraseCodePage(SimDevice* d, uint16_t value, const DataStage& stage) {
  std::memset(d->codeMemory + value, kErased, kCodePageSize);
  if (d->inBootLoader) {
    d->pageErased[value / kCodePageSize] = true;
    for (uint32_t c = 0; c < kCodeChunksPerPage; ++c)
      d->chunkWritten[value / kCodePageSize * kCodeChunksPerPage + c] = false;
  } else {
    d->firmwareValid = false;  // the firmware is broken from here on
  }
  return stage.Reply(d->erasePageReply, sizeof(d->erasePageReply));
}

// Code memory and the firmware load.
const char* AnswerCodeMemory(SimDevice* d, uint8_t request, uint16_t value,
                             const DataStage& stage) {
  switch (request) {
    case kReadCodeMemory:
      return stage.Reply(d->codeMemory + value, stage.length);
    case kEraseCodePage:
      return EraseCodePage(d, value, stage);
    case kWriteCodeMemory:
      // Flash: writing can only clear bits; an unerased chunk keeps what it held.
      for (uint32_t i = 0; i < kCodeChunkSize; ++i) d->codeMemory[value + i] &= stage.bytes[i];
      d->chunkWritten[value / kCodeChunkSize] = true;
      d->loadAcknowledged = false;
      return nullptr;
    case kFirmwareLoadDone:
      if (SimWholeCodeProgrammed(*d)) d->loadAcknowledged = true;
      return stage.Reply(d->loadDoneReply, sizeof(d->loadDoneReply));
    default:  // kPostUpdateRequest
      return stage.Reply(d->postUpdateReply, sizeof(d->postUpdateReply));
  }
}

// RestartRecorder, and ConfirmBootLoader: only the whole storage boot loader of the program's
// images is confirmed; anything else (an erased or partly written block, another image) gets 0
// and changes nothing.
const char* AnswerRestart(SimDevice* d, uint8_t request, const DataStage& stage) {
  if (request == kRestartRecorder) {
    d->leaveAfterReply = true;
    d->leaveIsSelfRestart = false;
    return nullptr;
  }
  uint8_t answer = 0;
  if (d->confirmBootLoaderReply != 0 && SimHoldsProgramBootLoader(d->storage)) {
    answer = d->confirmBootLoaderReply;
    std::memcpy(d->bootBlock, d->storage + kStoragePageSize, kSimBootBlockSize);
    // The boot-loader image starts at page 1 of block 0.
    d->pendingBootLoaderVersion =
        ReadLittleEndian16(d->storage + kStoragePageSize + kSimBootLoaderVersionOffset);
    d->leaveAfterReply = true;
    d->leaveIsSelfRestart = true;
  }
  return stage.Reply(&answer, 1);
}

// Pages first to first + count - 1 lie in the storage (the command set's rules saw to that).
bool AnyProgrammed(const SimDevice& d, uint32_t first, uint32_t count) {
  for (uint32_t page = first; page < first + count; ++page)
    if (d.pageProgrammed[page]) return true;
  return false;
}

// Storage: erasing a block, its status, and the set-up of a transfer.
const char* AnswerStorage(SimDevice* d, uint8_t request, const DataStage& stage) {
  const uint8_t* record = stage.bytes;
  switch (request) {
    case kStorageEraseBlock: {
      const uint32_t firstPage = ReadBigEndian32(record + kSimEraseRecordFirst);
      std::memset(d->storage + size_t{firstPage} * kStoragePageSize, kErased, kStorageBlockSize);
      std::memset(d->pageProgrammed + firstPage, 0, kStoragePagesPerBlock);
      d->eraseStatus = d->eraseStatusReply;
      return nullptr;
    }
    case kStorageGetStatus:
      return stage.Reply(&d->eraseStatus, 1);
    default: {  // kStorageReadPages, kStorageWritePages
      const uint32_t first = ReadBigEndian32(record + kSimPageRecordFirst);
      const uint32_t count = ReadBigEndian32(record + kSimPageRecordCount);
      if (request == kStorageWritePages && AnyProgrammed(*d, first, count))
        return "page programmed since its block was last erased";
      d->bulkPending = true;
      d->bulkIsRead = request == kStorageReadPages;
      d->bulkOffset = first * kStoragePageSize;
      d->bulkRemaining = count * kStoragePageSize;
      return nullptr;
    }
  }
}

// Why a bulk transfer is not served, or null when it belongs to the announced transfer.
const char* TransferRefusal(const SimDevice& d, bool read, uint32_t pipe, uint32_t length) {
  if (!d.bulkPending) return "no transfer announced";
  if (d.bulkIsRead != read) return "other direction than announced";
  if (pipe != (read ? kReadPipe : kWritePipe)) return "wrong pipe";
  if (length == 0 || length > kMaxBulkTransfer) return "length outside 1 to 16384";
  if (length > d.bulkRemaining) return "longer than announced";
  return nullptr;
}

}  // namespace

const char* SimStateRefusal(const SimDevice& d, uint8_t request, uint16_t value) {
  switch (request) {
    case kGetFirmwareVersion:
    case kGetSerialNumber:
    case kSetSerialNumber:
    case kPostUpdateRequest:
      return SimFirmwareRuns(d) ? nullptr : "no firmware running";
    case kGetBootLoaderVersion:
      return d.bootLoaderAnswers ? nullptr : "boot loader does not answer";
    case kEraseCodePage:
      return d.inBootLoader || value == kBootLoaderEntryPage
                 ? nullptr
                 : "firmware running: only page 0x0200 may be erased";
    case kWriteCodeMemory:
    case kFirmwareLoadDone:
      return d.inBootLoader ? nullptr : "not in the boot loader";
    default:
      return nullptr;
  }
}

const char* SimDeviceAnswer(SimDevice* d, uint8_t request, uint16_t value, uint8_t* data,
                            uint16_t length, uint16_t* replied) {
  *replied = 0;
  const DataStage stage{data, length, replied};
  switch (request) {
    case kGetFirmwareVersion:
    case kGetBootLoaderVersion:
    case kGetSerialNumber:
    case kSetSerialNumber:
      return AnswerIdentity(d, request, stage);
    case kReadCodeMemory:
    case kEraseCodePage:
    case kWriteCodeMemory:
    case kFirmwareLoadDone:
    case kPostUpdateRequest:
      return AnswerCodeMemory(d, request, value, stage);
    case kRestartRecorder:
    case kConfirmBootLoader:
      return AnswerRestart(d, request, stage);
    case kStorageEraseBlock:
    case kStorageGetStatus:
    case kStorageReadPages:
    case kStorageWritePages:
      return AnswerStorage(d, request, stage);
    default:
      return "unknown request";
  }
}

const char* SimStorageTransfer(SimDevice* d, bool read, uint32_t pipe, uint8_t* buffer,
                               uint32_t length, bool shortByOne, uint32_t* moved) {
  *moved = 0;
  if (const char* reason = TransferRefusal(*d, read, pipe, length)) {
    d->bulkPending = false;  // a transfer that does not fit ends the announced one
    return reason;
  }
  *moved = shortByOne ? length - 1 : length;
  uint8_t* place = d->storage + d->bulkOffset;
  if (read) {
    std::memcpy(buffer, place, *moved);
  } else {
    for (uint32_t i = 0; i < *moved; ++i) place[i] &= buffer[i];  // programming clears bits only
    // Every page that took a byte is programmed, whether or not it took all of its bytes.
    for (uint32_t page = d->bulkOffset / kStoragePageSize;
         *moved > 0 && page <= (d->bulkOffset + *moved - 1) / kStoragePageSize; ++page)
      d->pageProgrammed[page] = true;
  }
  d->bulkOffset += *moved;
  d->bulkRemaining -= *moved;
  if (d->bulkRemaining == 0) d->bulkPending = false;
  return nullptr;
}
