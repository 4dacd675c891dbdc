#include "sim/sim_device_answers.h"

#include <cstring>
#include <iterator>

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

// --- The answers, one per request ---------------------------------------------------------------

using Answer = const char* (*)(SimDevice* d, uint16_t value, const DataStage& stage);

const char* AnswerGetFirmwareVersion(SimDevice* d, uint16_t, const DataStage& stage) {
  return stage.Reply(d->codeMemory + kSimFirmwareVersionAddress, sizeof(VersionWord));
}

const char* AnswerGetBootLoaderVersion(SimDevice* d, uint16_t, const DataStage& stage) {
  uint8_t bytes[sizeof(VersionWord)];
  WriteLittleEndian16(d->bootLoaderVersion, bytes);
  return stage.Reply(bytes, sizeof(bytes));
}

const char* AnswerGetSerialNumber(SimDevice* d, uint16_t, const DataStage& stage) {
  return stage.Reply(d->codeMemory + kSerialAddress, kSerialNumberSize);
}

const char* AnswerSetSerialNumber(SimDevice* d, uint16_t, const DataStage& stage) {
  std::memcpy(d->codeMemory + kSerialAddress, stage.bytes, kSerialNumberSize);
  return nullptr;
}

const char* AnswerReadCodeMemory(SimDevice* d, uint16_t value, const DataStage& stage) {
  return stage.Reply(d->codeMemory + value, stage.length);
}

const char* AnswerEraseCodePage(SimDevice* d, uint16_t value, const DataStage& stage) {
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

// Flash: writing can only clear bits; an unerased chunk keeps what it held.
const char* AnswerWriteCodeMemory(SimDevice* d, uint16_t value, const DataStage& stage) {
  for (uint32_t i = 0; i < kCodeChunkSize; ++i) d->codeMemory[value + i] &= stage.bytes[i];
  d->chunkWritten[value / kCodeChunkSize] = true;
  d->loadAcknowledged = false;
  return nullptr;
}

const char* AnswerFirmwareLoadDone(SimDevice* d, uint16_t, const DataStage& stage) {
  if (SimWholeCodeProgrammed(*d)) d->loadAcknowledged = true;
  return stage.Reply(d->loadDoneReply, sizeof(d->loadDoneReply));
}

const char* AnswerPostUpdateRequest(SimDevice* d, uint16_t, const DataStage& stage) {
  return stage.Reply(d->postUpdateReply, sizeof(d->postUpdateReply));
}

const char* AnswerRestartRecorder(SimDevice* d, uint16_t, const DataStage&) {
  d->leaveAfterReply = true;
  d->leaveIsSelfRestart = false;
  return nullptr;
}

// Only the whole storage boot loader of the program's images is confirmed; anything else (an
// erased or partly written block, another image) gets 0 and changes nothing.
const char* AnswerConfirmBootLoader(SimDevice* d, uint16_t, const DataStage& stage) {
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

const char* AnswerStorageEraseBlock(SimDevice* d, uint16_t, const DataStage& stage) {
  const uint32_t firstPage = ReadBigEndian32(stage.bytes + kSimEraseRecordFirst);
  std::memset(d->storage + size_t{firstPage} * kStoragePageSize, kErased, kStorageBlockSize);
  std::memset(d->pageProgrammed + firstPage, 0, kStoragePagesPerBlock);
  d->eraseStatus = d->eraseStatusReply;
  return nullptr;
}

const char* AnswerStorageGetStatus(SimDevice* d, uint16_t, const DataStage& stage) {
  return stage.Reply(&d->eraseStatus, 1);
}

// Pages first to first + count - 1 lie in the storage (the command set's rules saw to that).
bool AnyProgrammed(const SimDevice& d, uint32_t first, uint32_t count) {
  for (uint32_t page = first; page < first + count; ++page)
    if (d.pageProgrammed[page]) return true;
  return false;
}

// The set-up of a transfer: the pages that its record names follow on the bulk pipes.
const char* AnnounceTransfer(SimDevice* d, bool read, const DataStage& stage) {
  const uint32_t first = ReadBigEndian32(stage.bytes + kSimPageRecordFirst);
  const uint32_t count = ReadBigEndian32(stage.bytes + kSimPageRecordCount);
  if (!read && AnyProgrammed(*d, first, count))
    return "page programmed since its block was last erased";
  d->bulkPending = true;
  d->bulkIsRead = read;
  d->bulkOffset = first * kStoragePageSize;
  d->bulkRemaining = count * kStoragePageSize;
  return nullptr;
}

const char* AnswerStorageReadPages(SimDevice* d, uint16_t, const DataStage& stage) {
  return AnnounceTransfer(d, true, stage);
}

const char* AnswerStorageWritePages(SimDevice* d, uint16_t, const DataStage& stage) {
  return AnnounceTransfer(d, false, stage);
}

// When the device's state takes a request that the command set allows.
enum class TakenWhen : uint8_t {
  kAlways,
  kFirmwareRuns,
  kBootLoaderAnswers,
  kInBootLoader,
  kInBootLoaderOrEntryPage,  // the running firmware erases only the boot loader's entry page
};

// The device's part of each request of the command set.
struct DeviceRow {
  uint8_t request;
  TakenWhen when;
  Answer answer;
};

constexpr DeviceRow kDeviceRows[] = {
    {kReadCodeMemory, TakenWhen::kAlways, AnswerReadCodeMemory},
    {kWriteCodeMemory, TakenWhen::kInBootLoader, AnswerWriteCodeMemory},
    {kEraseCodePage, TakenWhen::kInBootLoaderOrEntryPage, AnswerEraseCodePage},
    {kRestartRecorder, TakenWhen::kAlways, AnswerRestartRecorder},
    {kGetBootLoaderVersion, TakenWhen::kBootLoaderAnswers, AnswerGetBootLoaderVersion},
    {kFirmwareLoadDone, TakenWhen::kInBootLoader, AnswerFirmwareLoadDone},
    {kPostUpdateRequest, TakenWhen::kFirmwareRuns, AnswerPostUpdateRequest},
    {kGetSerialNumber, TakenWhen::kFirmwareRuns, AnswerGetSerialNumber},
    {kSetSerialNumber, TakenWhen::kFirmwareRuns, AnswerSetSerialNumber},
    {kConfirmBootLoader, TakenWhen::kAlways, AnswerConfirmBootLoader},
    {kGetFirmwareVersion, TakenWhen::kFirmwareRuns, AnswerGetFirmwareVersion},
    {kStorageEraseBlock, TakenWhen::kAlways, AnswerStorageEraseBlock},
    {kStorageGetStatus, TakenWhen::kAlways, AnswerStorageGetStatus},
    {kStorageReadPages, TakenWhen::kAlways, AnswerStorageReadPages},
    {kStorageWritePages, TakenWhen::kAlways, AnswerStorageWritePages},
};

// Row for row the command set's: a request added there is answered here too before anything
// builds, and none is ever answered by another's row.
constexpr bool AnswersTheCommandSet() {
  if (std::size(kDeviceRows) != kCommandCount) return false;
  for (size_t i = 0; i < kCommandCount; ++i)
    if (kDeviceRows[i].request != kCommandSet[i].code) return false;
  return true;
}
static_assert(AnswersTheCommandSet(),
              "the device answers each request of the command set, in its order");

const DeviceRow* FindDeviceRow(uint8_t request) {
  for (const DeviceRow& row : kDeviceRows)
    if (row.request == request) return &row;
  return nullptr;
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
  const DeviceRow* row = FindDeviceRow(request);
  if (row == nullptr) return "unknown request";
  switch (row->when) {
    case TakenWhen::kAlways:
      return nullptr;
    case TakenWhen::kFirmwareRuns:
      return SimFirmwareRuns(d) ? nullptr : "no firmware running";
    case TakenWhen::kBootLoaderAnswers:
      return d.bootLoaderAnswers ? nullptr : "boot loader does not answer";
    case TakenWhen::kInBootLoader:
      return d.inBootLoader ? nullptr : "not in the boot loader";
    case TakenWhen::kInBootLoaderOrEntryPage:
      return d.inBootLoader || value == kBootLoaderEntryPage
                 ? nullptr
                 : "firmware running: only page 0x0200 may be erased";
  }
  return nullptr;
}

const char* SimDeviceAnswer(SimDevice* d, uint8_t request, uint16_t value, uint8_t* data,
                            uint16_t length, uint16_t* replied) {
  *replied = 0;
  const DeviceRow* row = FindDeviceRow(request);
  if (row == nullptr) return "unknown request";
  return row->answer(d, value, DataStage{data, length, replied});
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
