#include "sim/recorder.h"

#include <cstring>
#include <iterator>

#include "link/driver_link.h"
#include "link/records.h"
#include "platform/byte_order.h"
#include "platform/host_services.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"

namespace {

SimRecorder* gRecorder = nullptr;

constexpr uint32_t kSerialAddress = kSerialCodeAddress + kSerialOffsetInCodeReply;  // 0x2A07
constexpr uint32_t kStoragePages = kSimStorageBlocks * kStoragePagesPerBlock;
constexpr uint8_t kErased = 0xFF;  // what erased flash holds
constexpr uint16_t kErasedWord = 0xFFFF;
constexpr size_t kRequestCodeCount = 256;  // every 8-bit request code

// The driver's vendor request block: direction, request type, recipient, a zero byte, request,
// a zero byte, then value and index, little-endian.
constexpr size_t kBlockDirection = 0;
constexpr size_t kBlockType = 1;
constexpr size_t kBlockRecipient = 2;
constexpr size_t kBlockZeroA = 3;
constexpr size_t kBlockRequest = 4;
constexpr size_t kBlockZeroB = 5;
constexpr size_t kBlockValue = 6;
constexpr size_t kBlockIndex = 8;
constexpr uint8_t kVendorRequestType = 2;
constexpr uint8_t kDeviceRecipient = 0;

// The standard device descriptor of every device on the bus: USB 2.0, control packets of 64
// bytes, one configuration; each device puts its ids at their offsets, little-endian.
constexpr uint8_t kDescriptor[kDescriptorSize] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0,
                                                  0,  0, 0,    0,    0, 0, 0, 0,  1};
constexpr size_t kDescriptorVendorId = 8;
constexpr size_t kDescriptorProductId = 10;

// The storage records, big-endian in every field of more than one byte. The page record: unit,
// page size, a word of 1, two zero bytes, a word of 1, page count, first page, a word of 0.
constexpr size_t kPageRecordUnit = 0;
constexpr size_t kPageRecordPageSize = 1;
constexpr size_t kPageRecordWordA = 3;
constexpr size_t kPageRecordZeros = 5;
constexpr size_t kPageRecordWordB = 7;
constexpr size_t kPageRecordCount = 9;
constexpr size_t kPageRecordFirst = 13;
constexpr size_t kPageRecordWordC = 17;
// The erase record: unit, then the first page of the block.
constexpr size_t kEraseRecordUnit = 0;
constexpr size_t kEraseRecordFirst = 1;

// The storage boot loader that the program's images give, worked out by the model itself.
struct ProgramImages {
  bool known;
  uint8_t storageBootLoader[kStorageImageSize];
};
ProgramImages gImages = {};

bool WholeCodeProgrammed(const SimRecorder& r) {
  for (bool erased : r.pageErased)
    if (!erased) return false;
  for (bool written : r.chunkWritten)
    if (!written) return false;
  return true;
}

void ClearProgress(SimRecorder* r) {
  std::memset(r->pageErased, 0, sizeof(r->pageErased));
  std::memset(r->chunkWritten, 0, sizeof(r->chunkWritten));
  r->loadAcknowledged = false;
}

bool RecorderOnBus(SimRecorder* r) {
  if (r->bricked) return false;
  if (!r->plugged && r->plugAtMs != kSimNever && Host().nowMs() >= r->plugAtMs) r->plugged = true;
  return r->plugged;
}

bool FirmwareRuns(const SimRecorder& r) {
  return r.firmwareValid && !r.inBootLoader;
}

// A boot loader below 2.0 lives in storage block 0, and the recorder starts from there.
bool StartsFromStorage(const SimRecorder& r) {
  return r.bootLoaderVersion < kCodeMemoryBootLoaderVersion;
}

uint16_t StoredBootLoaderVersion(const SimRecorder& r) {
  // The boot-loader image starts at page 1 of block 0.
  return ReadLittleEndian16(r.storage + kStoragePageSize + kSimBootLoaderVersionOffset);
}

// Block 0 holds exactly the storage boot loader of the program's images: the image over pages 1
// to 8, 0xFF behind it to the end of the block. Page 0 is the recorder's own and not looked at.
bool BlockZeroHoldsProgramBootLoader(const SimRecorder& r) {
  if (!gImages.known) return false;
  const uint8_t* image = r.storage + kStoragePageSize;
  if (std::memcmp(image, gImages.storageBootLoader, kStorageImageSize) != 0) return false;
  for (size_t i = kStoragePageSize + kStorageImageSize; i < kStorageBlockSize; ++i)
    if (r.storage[i] != kErased) return false;
  return true;
}

void Brick(SimRecorder* r) {
  r->bricked = true;
  r->plugged = false;
  r->plugAtMs = kSimNever;
  r->restarting = false;
  r->lingerOpens = 0;
}

bool FailsByRule(SimRecorder* r, uint8_t request) {
  const uint32_t count = ++r->requestCounts[request];
  for (const SimFailRule& rule : r->failRules) {
    if (rule.request == request && (rule.nth == 0 || rule.nth == count)) return true;
  }
  return false;
}

// The fault planned for this exchange, if any; counts every exchange that reaches the recorder.
SimFaultKind TakeFault(SimRecorder* r) {
  const uint32_t number = static_cast<uint32_t>(r->exchanges.size()) + 1;
  if (r->faultAtExchange != 0 && number == r->faultAtExchange) return r->faultKind;
  return SimFaultKind::kNone;
}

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

const char* CheckPageRecord(const uint8_t* data) {
  if (data[kPageRecordUnit] != 0) return "page record: unit is not 0";
  if (ReadBigEndian16(data + kPageRecordPageSize) != kStoragePageSize)
    return "page record: page size is not 2112";
  if (ReadBigEndian16(data + kPageRecordWordA) != 1 ||
      ReadBigEndian16(data + kPageRecordWordB) != 1 ||
      ReadBigEndian16(data + kPageRecordWordC) != 0)
    return "page record: fixed words are not 1, 1, 0";
  if (ReadBigEndian16(data + kPageRecordZeros) != 0) return "page record: reserved bytes are not 0";
  const uint32_t count = ReadBigEndian32(data + kPageRecordCount);
  const uint32_t first = ReadBigEndian32(data + kPageRecordFirst);
  if (count == 0 || first >= kStoragePages || count > kStoragePages - first)
    return "page record: pages outside the storage";
  return nullptr;
}

const char* CheckEraseRecord(const uint8_t* data) {
  if (data[kEraseRecordUnit] != 0) return "erase record: unit is not 0";
  const uint32_t first = ReadBigEndian32(data + kEraseRecordFirst);
  if (first % kStoragePagesPerBlock != 0) return "erase record: not the first page of a block";
  if (first >= kStoragePages) return "erase record: block outside the storage";
  return nullptr;
}

// Checks a request against the command set: code, direction, value, index and length (the
// storage records' fields are checked apart, once their bytes are there). Returns why it is
// refused, or null.
const char* CheckRequest(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                         uint16_t length) {
  const CommandRule* rule = nullptr;
  for (const CommandRule& row : kCommandSet)
    if (row.request == request) rule = &row;
  if (rule == nullptr) return "unknown request";
  if (direction != rule->direction) return "wrong direction";
  if (length != rule->length) return "wrong length";
  if (index != 0) return "index is not 0";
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

const char* CheckRecord(uint8_t request, const uint8_t* data) {
  if (request == kStorageReadPages || request == kStorageWritePages) return CheckPageRecord(data);
  if (request == kStorageEraseBlock) return CheckEraseRecord(data);
  return nullptr;
}

// Why the device's state refuses a request that the command set allows, or null.
const char* CheckState(const SimRecorder& r, uint8_t request, uint16_t value) {
  switch (request) {
    case kGetFirmwareVersion:
    case kGetSerialNumber:
    case kSetSerialNumber:
    case kPostUpdateRequest:
      return FirmwareRuns(r) ? nullptr : "no firmware running";
    case kGetBootLoaderVersion:
      return r.bootLoaderAnswers ? nullptr : "boot loader does not answer";
    case kEraseCodePage:
      return r.inBootLoader || value == kBootLoaderEntryPage
                 ? nullptr
                 : "firmware running: only page 0x0200 may be erased";
    case kWriteCodeMemory:
    case kFirmwareLoadDone:
      return r.inBootLoader ? nullptr : "not in the boot loader";
    default:
      return nullptr;
  }
}

// Carries out one request that the command set and the device's state allow. Returns why it is
// refused, or null with the size of the reply in replied.
const char* Answer(SimRecorder* r, uint8_t request, uint16_t value, uint8_t* data, uint16_t length,
                   uint16_t* replied) {
  *replied = 0;
  auto reply = [&](const uint8_t* bytes, uint16_t count) -> const char* {
    const uint16_t n = count < length ? count : length;
    if (data != nullptr && n > 0) std::memcpy(data, bytes, n);
    *replied = n;
    return nullptr;
  };
  switch (request) {
    case kGetFirmwareVersion:
      return reply(r->codeMemory + kSimFirmwareVersionAddress, sizeof(VersionWord));
    case kGetBootLoaderVersion: {
      uint8_t bytes[sizeof(VersionWord)];
      WriteLittleEndian16(r->bootLoaderVersion, bytes);
      return reply(bytes, sizeof(bytes));
    }
    case kGetSerialNumber:
      return reply(r->codeMemory + kSerialAddress, kSerialNumberSize);
    case kSetSerialNumber:
      std::memcpy(r->codeMemory + kSerialAddress, data, kSerialNumberSize);
      return nullptr;
    case kReadCodeMemory:
      return reply(r->codeMemory + value, length);
    case kEraseCodePage: {
      std::memset(r->codeMemory + value, kErased, kCodePageSize);
      if (r->inBootLoader) {
        r->pageErased[value / kCodePageSize] = true;
        for (uint32_t c = 0; c < kCodeChunksPerPage; ++c)
          r->chunkWritten[value / kCodePageSize * kCodeChunksPerPage + c] = false;
      } else {
        r->firmwareValid = false;  // the firmware is broken from here on
      }
      return reply(r->erasePageReply, sizeof(r->erasePageReply));
    }
    case kWriteCodeMemory: {
      // Flash: writing can only clear bits; an unerased chunk keeps what it held.
      for (uint32_t i = 0; i < kCodeChunkSize; ++i) r->codeMemory[value + i] &= data[i];
      r->chunkWritten[value / kCodeChunkSize] = true;
      r->loadAcknowledged = false;
      return nullptr;
    }
    case kRestartRecorder:
      r->leaveAfterReply = true;
      r->leaveIsSelfRestart = false;
      return nullptr;
    case kFirmwareLoadDone:
      if (WholeCodeProgrammed(*r)) r->loadAcknowledged = true;
      return reply(r->loadDoneReply, sizeof(r->loadDoneReply));
    case kPostUpdateRequest:
      return reply(r->postUpdateReply, sizeof(r->postUpdateReply));
    case kConfirmBootLoader: {
      // Only the whole storage boot loader of the program's images is confirmed; anything else
      // (an erased or partly written block, another image) gets 0 and changes nothing.
      uint8_t answer = 0;
      if (r->confirmBootLoaderReply != 0 && BlockZeroHoldsProgramBootLoader(*r)) {
        answer = r->confirmBootLoaderReply;
        std::memcpy(r->bootBlock, r->storage + kStoragePageSize, kSimBootBlockSize);
        r->pendingBootLoaderVersion = StoredBootLoaderVersion(*r);
        r->leaveAfterReply = true;
        r->leaveIsSelfRestart = true;
      }
      return reply(&answer, 1);
    }
    case kStorageEraseBlock: {
      const uint32_t firstPage = ReadBigEndian32(data + kEraseRecordFirst);
      std::memset(r->storage + firstPage * kStoragePageSize, kErased, kStorageBlockSize);
      r->eraseStatus = r->eraseStatusReply;
      return nullptr;
    }
    case kStorageGetStatus:
      return reply(&r->eraseStatus, 1);
    case kStorageReadPages:
    case kStorageWritePages: {
      r->bulkPending = true;
      r->bulkIsRead = request == kStorageReadPages;
      r->bulkOffset = ReadBigEndian32(data + kPageRecordFirst) * kStoragePageSize;
      r->bulkRemaining = ReadBigEndian32(data + kPageRecordCount) * kStoragePageSize;
      return nullptr;
    }
    default:
      return "unknown request";
  }
}

SimOutDataSource gOutDataSource = nullptr;

bool IsRecorderSlot(SimSlot slot) {
  return slot == SimSlot::kRecorder || slot == SimSlot::kSecondRecorder;
}

// The device behind an open slot: the second recorder at its slot, the bus's own elsewhere.
SimRecorder* DeviceAt(DriverHandle slot) {
  if (gRecorder->slots[slot] == SimSlot::kSecondRecorder && gRecorder->second)
    return gRecorder->second.get();
  return gRecorder;
}

// The second recorder arrives right after the run's exchange that it waits for.
void ArriveIfDue() {
  SimRecorder* bus = gRecorder;
  SimRecorder* second = bus->second.get();
  if (second == nullptr || second->plugged || bus->secondArrivesAfter == 0) return;
  if (bus->exchanges.size() + second->exchanges.size() == bus->secondArrivesAfter)
    second->plugged = true;
}

void Log(SimRecorder* r, SimExchange exchange) {
  r->exchanges.push_back(std::move(exchange));
  ArriveIfDue();
  // The bus is slow for every device on it.
  if (gRecorder->exchangeMs > 0) Host().pauseMs(gRecorder->exchangeMs);
}

DriverResult SimOpen(const char* name, DriverHandle* handle) {
  SimRecorder* bus = gRecorder;
  bus->driverCalls++;
  bus->opens++;
  const size_t length = std::strlen(name);
  if (length == 0) return DriverResult::kGone;
  const int slot = name[length - 1] - '0';
  if (slot < 0 || slot >= kSimSlotCount) return DriverResult::kGone;
  if (bus->slots[slot] == SimSlot::kEmpty) return DriverResult::kGone;
  if (IsRecorderSlot(bus->slots[slot])) {
    SimRecorder* r = DeviceAt(slot);
    bool found = RecorderOnBus(r);
    if (found && r->lingerOpens > 0) {
      r->lingerOpens--;  // still shutting down, still on the bus
    } else if (found) {
      r->restarting = false;
      if (r->absentOpens > 0) {
        r->absentOpens--;
        found = false;
      }
    }
    if (!found) {
      r->presenceTests++;
      return DriverResult::kGone;
    }
    r->openIdle = true;
  }
  *handle = slot;
  bus->openHandles++;
  return DriverResult::kOk;
}

DriverResult SimReadDescriptor(DriverHandle handle, uint8_t* descriptor) {
  SimRecorder* r = gRecorder;
  r->driverCalls++;
  r->descriptorReads++;
  const bool recorder = IsRecorderSlot(r->slots[handle]);
  std::memcpy(descriptor, kDescriptor, kDescriptorSize);
  WriteLittleEndian16(recorder ? kVendorId : kSimOtherVendorId, descriptor + kDescriptorVendorId);
  WriteLittleEndian16(recorder ? kProductId : kSimOtherProductId,
                      descriptor + kDescriptorProductId);
  return DriverResult::kOk;
}

// A restart that an exchange causes: after RestartRecorder, or by itself after a confirmed boot
// loader. Under a "does not restart" fault the recorder stays on the bus as it was.
void LeaveIfDue(SimRecorder* r, SimFaultKind fault) {
  if (!r->leaveAfterReply) return;
  r->leaveAfterReply = false;
  r->restarts++;
  if (fault == SimFaultKind::kNoRestart || r->restarts == r->noRestartAt) return;
  // After a confirmation a recorder below 2.0 starts from the block it just confirmed.
  if (r->leaveIsSelfRestart && StartsFromStorage(*r) && !SimBootBlockWhole(*r)) {
    Brick(r);
    return;
  }
  SimRestart(r);
}

// What the driver of a real recorder would report for an exchange that failed: a recorder that
// left the bus is gone, one that refused (or had a failure injected) stalled the request.
DriverResult ResultOfReason(const char* reason, SimFaultKind fault) {
  if (reason == nullptr) return DriverResult::kOk;
  return fault == SimFaultKind::kUnplug ? DriverResult::kGone : DriverResult::kRefused;
}

DriverResult SimVendorRequest(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                              uint16_t length) {
  gRecorder->driverCalls++;
  SimRecorder* r = DeviceAt(handle);
  SimExchange exchange{};
  exchange.op = SimExchange::kVendor;
  exchange.direction = block[kBlockDirection];
  exchange.request = block[kBlockRequest];
  exchange.value = ReadLittleEndian16(block + kBlockValue);
  exchange.index = ReadLittleEndian16(block + kBlockIndex);
  exchange.length = length;
  if (!IsRecorderSlot(gRecorder->slots[handle])) return DriverResult::kRefused;
  r->openIdle = false;
  const bool in = exchange.direction == kDirectionIn;
  // Any request between a set-up and its transfer cancels the set-up.
  r->bulkPending = false;

  const SimFaultKind fault = TakeFault(r);
  const bool ruleFails = FailsByRule(r, exchange.request);
  const bool wellFormed = block[kBlockType] == kVendorRequestType &&
                          block[kBlockRecipient] == kDeviceRecipient && block[kBlockZeroA] == 0 &&
                          block[kBlockZeroB] == 0 && (length == 0 || buffer != nullptr);
  const char* reason = nullptr;
  if (fault == SimFaultKind::kUnplug) {
    r->plugged = false;
    r->plugAtMs = kSimNever;
    reason = "unplugged";
  } else if (fault == SimFaultKind::kFail || ruleFails) {
    reason = "failure injected";
  } else if (fault == SimFaultKind::kShort && !in) {
    reason = "failure injected (no short write)";
  } else if (r->restarting) {
    reason = "restarting";
  } else if (!wellFormed) {
    reason = "malformed request block";
  } else {
    reason =
        CheckRequest(exchange.direction, exchange.request, exchange.value, exchange.index, length);
  }
  if (reason == nullptr) reason = CheckState(*r, exchange.request, exchange.value);
  // With a source, the data stage comes only to a request that nothing refuses before it.
  bool dataHere = gOutDataSource == nullptr;
  if (reason == nullptr && !dataHere && !in && length > 0) {
    dataHere = gOutDataSource(buffer, length);
    if (!dataHere) reason = "data stage lost";
  }
  if (!in && buffer != nullptr && dataHere) exchange.data.assign(buffer, buffer + length);
  if (reason == nullptr) reason = CheckRecord(exchange.request, buffer);
  if (reason == nullptr) {
    // The reply goes to a scratch copy first, so a refused request leaves the caller's buffer.
    std::vector<uint8_t> scratch(buffer != nullptr ? buffer : nullptr,
                                 buffer != nullptr ? buffer + length : nullptr);
    uint16_t replied = 0;
    reason = Answer(r, exchange.request, exchange.value, scratch.empty() ? nullptr : scratch.data(),
                    length, &replied);
    if (reason == nullptr && in) {
      if (fault == SimFaultKind::kShort && replied > 0) replied--;
      if (replied > 0) std::memcpy(buffer, scratch.data(), replied);
      exchange.data.assign(scratch.begin(), scratch.begin() + replied);
    }
    if (reason == nullptr) exchange.done = in ? replied : length;
  }
  const bool ok = reason == nullptr;
  exchange.ok = ok;
  exchange.reason = reason;
  Log(r, std::move(exchange));
  LeaveIfDue(r, fault);
  return ResultOfReason(reason, fault);
}

// Why a bulk transfer is not served, or null when it belongs to the announced transfer.
const char* CheckTransfer(const SimRecorder& r, bool read, uint32_t pipe, uint32_t length) {
  if (!r.bulkPending) return "no transfer announced";
  if (r.bulkIsRead != read) return "other direction than announced";
  if (pipe != (read ? kReadPipe : kWritePipe)) return "wrong pipe";
  if (length == 0 || length > kMaxBulkTransfer) return "length outside 1 to 16384";
  if (length > r.bulkRemaining) return "longer than announced";
  return nullptr;
}

DriverResult SimBulk(DriverHandle handle, bool read, const uint8_t* pipeBlock, uint8_t* buffer,
                     uint32_t length, uint32_t* done) {
  gRecorder->driverCalls++;
  SimRecorder* r = DeviceAt(handle);
  SimExchange exchange{};
  exchange.op = read ? SimExchange::kBulkRead : SimExchange::kBulkWrite;
  exchange.pipe = static_cast<uint8_t>(ReadLittleEndian32(pipeBlock));
  exchange.length = length;
  if (!IsRecorderSlot(gRecorder->slots[handle])) return DriverResult::kRefused;
  r->openIdle = false;
  const SimFaultKind fault = TakeFault(r);
  const uint32_t pipe = ReadLittleEndian32(pipeBlock);
  const char* reason = nullptr;
  uint32_t moved = 0;
  if (fault == SimFaultKind::kUnplug) {
    r->plugged = false;
    r->plugAtMs = kSimNever;
    reason = "unplugged";
  } else if (fault == SimFaultKind::kFail) {
    reason = "failure injected";
  } else if (r->restarting) {
    reason = "restarting";
  } else if ((reason = CheckTransfer(*r, read, pipe, length)) != nullptr) {
    r->bulkPending = false;  // a transfer that does not fit ends the announced one
  } else {
    moved = length;
    if (fault == SimFaultKind::kShort) moved--;
    uint8_t* place = r->storage + r->bulkOffset;
    if (read) {
      std::memcpy(buffer, place, moved);
    } else {
      for (uint32_t i = 0; i < moved; ++i) place[i] &= buffer[i];  // programming clears bits only
    }
    r->bulkOffset += moved;
    r->bulkRemaining -= moved;
    if (r->bulkRemaining == 0) r->bulkPending = false;
  }
  exchange.ok = reason == nullptr;
  exchange.reason = reason;
  exchange.done = moved;
  *done = moved;
  Log(r, std::move(exchange));
  return ResultOfReason(reason, fault);
}

DriverResult SimBulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                         uint32_t length, uint32_t* done) {
  return SimBulk(handle, true, pipeBlock, buffer, length, done);
}

DriverResult SimBulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                          uint32_t length, uint32_t* done) {
  return SimBulk(handle, false, pipeBlock, buffer, length, done);
}

void SimClose(DriverHandle handle) {
  SimRecorder* bus = gRecorder;
  bus->driverCalls++;
  bus->openHandles--;
  if (!IsRecorderSlot(bus->slots[handle])) return;
  SimRecorder* r = DeviceAt(handle);
  if (r->openIdle) r->presenceTests++;
  r->openIdle = false;
}

// The model's recorders sit nowhere in particular: slots are all it has, and a device name is a
// slot, so the link keeps no location for them (as for the EZ-USB driver's names).
const DriverSteps kSimDriverSteps = {.open = SimOpen,
                                     .readDescriptor = SimReadDescriptor,
                                     .vendorRequest = SimVendorRequest,
                                     .bulkRead = SimBulkRead,
                                     .bulkWrite = SimBulkWrite,
                                     .close = SimClose,
                                     .locate = nullptr,
                                     .explainAbsence = nullptr,
                                     .hintFor = nullptr};

// The images' keystream, seed and step included, kept apart from the updater's own so that the
// model checks it: a linear congruential generator whose bits 16 to 23 give a byte.
constexpr uint32_t kKeystreamSeed = 31578;
constexpr uint32_t kKeystreamMultiplier = 22695477u;
constexpr uint32_t kKeystreamIncrement = 1u;
constexpr int kKeystreamByteShift = 16;

// The four firmware-image bytes that complete a storage boot loader, at kBootLoaderPatchOffset.
constexpr size_t kPatchSources[] = {0x0001, 0x0002, 0x0044, 0x0045};

void Descramble(uint8_t* image) {
  uint32_t state = kKeystreamSeed;
  state = state * kKeystreamMultiplier + kKeystreamIncrement;  // the first output is dropped
  for (size_t i = 0; i < kImageSize; ++i) {
    state = state * kKeystreamMultiplier + kKeystreamIncrement;
    image[i] ^= static_cast<uint8_t>(state >> kKeystreamByteShift);
  }
}

}  // namespace

void ResetSimRecorder(SimRecorder* r) {
  for (SimSlot& slot : r->slots) slot = SimSlot::kEmpty;
  r->recorderSlot = 0;
  r->slots[0] = SimSlot::kRecorder;
  r->plugged = true;
  r->plugAtMs = kSimNever;
  r->absentOpens = 0;
  r->restartAbsentOpens = kSimRestartAbsentOpens;
  r->lingerOpens = 0;
  r->restartLingerOpens = 0;
  r->exchangeMs = 0;
  r->restarting = false;
  r->bricked = false;
  r->second.reset();
  r->secondSlot = -1;
  r->secondArrivesAfter = 0;
  r->bootLoaderAnswers = true;
  r->bootLoaderVersion = kSimFactoryBootLoaderVersion;
  r->inBootLoader = false;
  std::memset(r->codeMemory, kErased, sizeof(r->codeMemory));
  // A plausible factory state: code and a serial number area behind it.
  for (uint32_t a = 0; a < kProgrammedCodeSize; ++a)
    r->codeMemory[a] = static_cast<uint8_t>(a * 7 + 3);
  std::memset(r->codeMemory + kSerialCodeAddress, 0, kCodeMemoryReplySize);
  SetSimFirmware(r, true, kSimFactoryFirmwareVersion);
  SetSimSerial(r, kSimFactorySerial);
  for (uint32_t i = 0; i < sizeof(r->storage); ++i)
    r->storage[i] = static_cast<uint8_t>(i * 13 + i / kStoragePageSize);
  std::memcpy(r->bootBlock, r->storage + kStoragePageSize, kSimBootBlockSize);  // the factory's
  ClearProgress(r);
  r->leaveAfterReply = false;
  r->leaveIsSelfRestart = false;
  r->pendingBootLoaderVersion = 0;
  r->confirmBootLoaderReply = 1;
  r->eraseStatusReply = 0;
  std::memset(r->erasePageReply, 0, sizeof(r->erasePageReply));
  std::memset(r->loadDoneReply, 0, sizeof(r->loadDoneReply));
  const uint8_t postUpdate[4] = {1, 0, 0, 0};
  std::memcpy(r->postUpdateReply, postUpdate, sizeof(postUpdate));
  r->bulkPending = false;
  r->bulkIsRead = false;
  r->bulkOffset = 0;
  r->bulkRemaining = 0;
  r->eraseStatus = 0;
  r->failRules.clear();
  r->requestCounts.assign(kRequestCodeCount, 0);
  r->faultAtExchange = 0;
  r->faultKind = SimFaultKind::kNone;
  r->noRestartAt = 0;
  r->restarts = 0;
  r->exchanges.clear();
  r->opens = 0;
  r->descriptorReads = 0;
  r->driverCalls = 0;
  r->presenceTests = 0;
  r->openIdle = false;
  r->openHandles = 0;
}

SimRecorder* AddSimSecondRecorder(SimRecorder* bus, int slot, uint32_t arrivesAfter) {
  auto second = std::make_shared<SimRecorder>();
  ResetSimRecorder(second.get());
  second->bootLoaderVersion = kSimSecondBootLoaderVersion;
  SetSimFirmware(second.get(), true, kSimSecondFirmwareVersion);
  SetSimSerial(second.get(), kSimSecondSerial);
  second->plugged = arrivesAfter == 0;
  bus->second = second;
  bus->secondSlot = slot;
  bus->secondArrivesAfter = arrivesAfter;
  bus->slots[slot] = SimSlot::kSecondRecorder;
  return second.get();
}

void SetSimFirmware(SimRecorder* r, bool present, uint16_t version) {
  r->firmwareValid = present;
  r->inBootLoader = !present;  // without firmware the boot loader runs
  WriteLittleEndian16(present ? version : kErasedWord, r->codeMemory + kSimFirmwareVersionAddress);
}

void SetSimSerial(SimRecorder* r, const char* text) {
  uint8_t* field = r->codeMemory + kSerialAddress;
  std::memset(field, 0, kSerialNumberSize);
  const size_t length = std::strlen(text);
  std::memcpy(field, text, length < kSerialNumberSize ? length : kSerialNumberSize);
}

uint16_t SimFirmwareVersion(const SimRecorder& r) {
  return FirmwareRuns(r) ? ReadLittleEndian16(r.codeMemory + kSimFirmwareVersionAddress) : 0;
}

void SimSerialText(const SimRecorder& r, char text[kSerialNumberSize + 1]) {
  std::memcpy(text, r.codeMemory + kSerialAddress, kSerialNumberSize);
  text[kSerialNumberSize] = 0;
}

bool SimBootBlockWhole(const SimRecorder& r) {
  return std::memcmp(r.storage + kStoragePageSize, r.bootBlock, kSimBootBlockSize) == 0;
}

void SimRestart(SimRecorder* r) {
  r->absentOpens = r->restartAbsentOpens;
  r->lingerOpens = r->restartLingerOpens;
  r->restarting = r->restartLingerOpens > 0;
  r->bulkPending = false;
  if (r->inBootLoader) {
    if (WholeCodeProgrammed(*r)) {
      if (r->loadAcknowledged) {
        r->firmwareValid = true;
        r->inBootLoader = false;
      } else {
        // A whole image without a load acknowledgement is a new boot loader.
        r->bootLoaderVersion = ReadLittleEndian16(r->codeMemory + kSimBootLoaderVersionOffset);
        r->bootLoaderAnswers = true;
        r->firmwareValid = false;
      }
    }
  } else if (!r->firmwareValid) {
    r->inBootLoader = true;  // broken firmware: the boot loader takes over
  }
  if (r->pendingBootLoaderVersion != 0) {
    r->bootLoaderVersion = r->pendingBootLoaderVersion;
    r->bootLoaderAnswers = true;
    r->pendingBootLoaderVersion = 0;
  }
  ClearProgress(r);
}

void SimPowerCycle(SimRecorder* r) {
  if (r->bricked) return;
  if (StartsFromStorage(*r) && !SimBootBlockWhole(*r)) {
    Brick(r);
    return;
  }
  r->plugged = true;
  r->plugAtMs = kSimNever;
  r->absentOpens = 0;
  r->lingerOpens = 0;
  r->restarting = false;
  r->bulkPending = false;
  r->leaveAfterReply = false;
  if (r->pendingBootLoaderVersion != 0) {
    // A confirmed storage boot loader that has not run yet: the recorder starts from it now.
    r->bootLoaderVersion = r->pendingBootLoaderVersion;
    r->bootLoaderAnswers = true;
    r->pendingBootLoaderVersion = 0;
  }
  if (r->inBootLoader) {
    if (WholeCodeProgrammed(*r) && r->loadAcknowledged) {
      r->firmwareValid = true;
      r->inBootLoader = false;
    }
  } else if (!r->firmwareValid) {
    r->inBootLoader = true;
  }
  ClearProgress(r);
}

void SetSimProgramImages(const uint8_t* firmware, const uint8_t* oldBootLoader) {
  static uint8_t fw[kImageSize];
  static uint8_t bl[kImageSize];
  std::memcpy(fw, firmware, kImageSize);
  std::memcpy(bl, oldBootLoader, kImageSize);
  Descramble(fw);
  Descramble(bl);
  // Completed from the firmware image: its boot-loader block and four bytes of its code.
  std::memcpy(bl + kBootLoaderBlockOffset, fw + kRequiredVersionOffset, kBootLoaderBlockSize);
  for (size_t i = 0; i < std::size(kPatchSources); ++i)
    bl[kBootLoaderPatchOffset + i] = fw[kPatchSources[i]];
  std::memcpy(gImages.storageBootLoader, bl, kStorageImageSize);
  gImages.known = true;
}

void ClearSimProgramImages() {
  gImages.known = false;
}

bool LoadSimProgramImages(SimResourceReader read, const char* programPath) {
  static uint8_t firmware[kImageSize];
  static uint8_t bootLoader[kImageSize];
  ClearSimProgramImages();
  if (read(programPath, kFirmwareResource, firmware, kImageSize) != ResourceResult::kOk ||
      read(programPath, kOldBootLoaderResource, bootLoader, kImageSize) != ResourceResult::kOk) {
    return false;
  }
  SetSimProgramImages(firmware, bootLoader);
  return true;
}

const uint8_t* SimExpectedStorageBootLoader() {
  return gImages.known ? gImages.storageBootLoader : nullptr;
}

void SetSimOutDataSource(SimOutDataSource source) {
  gOutDataSource = source;
}

void SetActiveSimRecorder(SimRecorder* recorder) {
  gRecorder = recorder;
}
SimRecorder* ActiveSimRecorder() {
  return gRecorder;
}
const DriverSteps& SimDriverSteps() {
  return kSimDriverSteps;
}
