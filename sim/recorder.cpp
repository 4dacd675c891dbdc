#include "sim/recorder.h"

#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"
#include "platform/host_services.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"

namespace {

SimRecorder* gRecorder = nullptr;

constexpr uint32_t kSerialAddress = kSerialCodeAddress + kSerialOffsetInCodeReply;  // 0x2A07
constexpr uint32_t kStorageBytes = kSimStorageBlocks * kStorageBlockSize;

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
  if (!r->plugged && r->plugAtMs != kSimNever && Host().nowMs() >= r->plugAtMs) r->plugged = true;
  return r->plugged;
}

bool FirmwareRuns(const SimRecorder& r) {
  return r.firmwareValid && !r.inBootLoader;
}

uint16_t StoredBootLoaderVersion(const SimRecorder& r) {
  // The boot-loader image starts at page 1 of block 0; its version lies at image offset 0x1000.
  return ReadLittleEndian16(r.storage + kStoragePageSize + 0x1000);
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

// Carries out one vendor request on the device; returns whether it answers, and the reply size.
bool Answer(SimRecorder* r, uint8_t direction, uint8_t request, uint16_t value, uint8_t* data,
            uint16_t length, uint16_t* replied) {
  *replied = 0;
  auto reply = [&](const uint8_t* bytes, uint16_t count) {
    const uint16_t n = count < length ? count : length;
    if (data != nullptr && n > 0) std::memcpy(data, bytes, n);
    *replied = n;
    return true;
  };
  const bool in = direction == kDirectionIn;
  switch (request) {
    case kGetFirmwareVersion:
      if (!in || !FirmwareRuns(*r)) return false;
      return reply(r->codeMemory + 0x29F9, 2);
    case kGetBootLoaderVersion: {
      if (!in || !r->bootLoaderAnswers) return false;
      uint8_t bytes[2];
      WriteLittleEndian16(r->bootLoaderVersion, bytes);
      return reply(bytes, 2);
    }
    case kGetSerialNumber:
      if (!in || !FirmwareRuns(*r)) return false;
      return reply(r->codeMemory + kSerialAddress, kSerialNumberSize);
    case kSetSerialNumber:
      if (in || !FirmwareRuns(*r) || length != kSerialNumberSize) return false;
      std::memcpy(r->codeMemory + kSerialAddress, data, kSerialNumberSize);
      return true;
    case kReadCodeMemory:
      if (!in || static_cast<uint32_t>(value) + length > kSimCodeMemorySize) return false;
      return reply(r->codeMemory + value, length);
    case kEraseCodePage: {
      if (!in || value % kCodePageSize != 0 || value >= kProgrammedCodeSize) return false;
      if (!r->inBootLoader && value != kBootLoaderEntryPage) return false;
      std::memset(r->codeMemory + value, 0xFF, kCodePageSize);
      if (r->inBootLoader) {
        r->pageErased[value / kCodePageSize] = true;
        for (uint32_t c = 0; c < kCodeChunksPerPage; ++c)
          r->chunkWritten[value / kCodePageSize * kCodeChunksPerPage + c] = false;
      } else {
        r->firmwareValid = false;  // the firmware is broken from here on
      }
      const uint8_t status[2] = {0, 0};
      return reply(status, 2);
    }
    case kWriteCodeMemory: {
      if (in || !r->inBootLoader || value % kCodeChunkSize != 0 || value >= kProgrammedCodeSize ||
          length != kCodeChunkSize) {
        return false;
      }
      // Flash: writing can only clear bits; an unerased chunk keeps what it held.
      for (uint32_t i = 0; i < kCodeChunkSize; ++i) r->codeMemory[value + i] &= data[i];
      r->chunkWritten[value / kCodeChunkSize] = true;
      r->loadAcknowledged = false;
      return true;
    }
    case kRestartRecorder:
      if (!in) return false;
      r->leaveAfterReply = true;
      return true;
    case kFirmwareLoadDone: {
      if (!in || !r->inBootLoader) return false;
      if (WholeCodeProgrammed(*r)) r->loadAcknowledged = true;
      const uint8_t bytes[4] = {0, 0, 0, 0};
      return reply(bytes, 4);
    }
    case kPostUpdateRequest: {
      if (!in || !FirmwareRuns(*r)) return false;
      const uint8_t bytes[4] = {1, 0, 0, 0};
      return reply(bytes, 4);
    }
    case kConfirmBootLoader: {
      if (!in) return false;
      if (r->confirmBootLoaderReply != 0) {
        r->pendingBootLoaderVersion = StoredBootLoaderVersion(*r);
        r->leaveAfterReply = true;
      }
      return reply(&r->confirmBootLoaderReply, 1);
    }
    case kStorageEraseBlock: {
      if (in || length != kStorageEraseRequestSize) return false;
      const uint32_t firstPage =
          (static_cast<uint32_t>(data[1]) << 24) | (data[2] << 16) | (data[3] << 8) | data[4];
      if (data[0] != 0 || firstPage % kStoragePagesPerBlock != 0 ||
          firstPage / kStoragePagesPerBlock >= kSimStorageBlocks) {
        r->eraseStatus = 1;
        return true;
      }
      std::memset(r->storage + firstPage * kStoragePageSize, 0xFF, kStorageBlockSize);
      r->eraseStatus = 0;
      return true;
    }
    case kStorageGetStatus:
      if (!in) return false;
      return reply(&r->eraseStatus, 1);
    case kStorageReadPages:
    case kStorageWritePages: {
      if (in || length != kStoragePageRequestSize) return false;
      const uint16_t pageSize = static_cast<uint16_t>((data[1] << 8) | data[2]);
      const uint32_t count =
          (static_cast<uint32_t>(data[9]) << 24) | (data[10] << 16) | (data[11] << 8) | data[12];
      const uint32_t first =
          (static_cast<uint32_t>(data[13]) << 24) | (data[14] << 16) | (data[15] << 8) | data[16];
      const uint64_t end = (static_cast<uint64_t>(first) + count) * kStoragePageSize;
      if (data[0] != 0 || pageSize != kStoragePageSize || count == 0 || end > kStorageBytes) {
        r->bulkPending = false;
        return false;
      }
      r->bulkPending = true;
      r->bulkIsRead = request == kStorageReadPages;
      r->bulkOffset = first * kStoragePageSize;
      r->bulkRemaining = count * kStoragePageSize;
      return true;
    }
    default:
      return false;
  }
}

void Log(SimRecorder* r, SimExchange exchange) {
  r->exchanges.push_back(std::move(exchange));
}

bool SimOpen(const char* name, DriverHandle* handle) {
  SimRecorder* r = gRecorder;
  r->driverCalls++;
  r->opens++;
  const size_t length = std::strlen(name);
  if (length == 0) return false;
  const int slot = name[length - 1] - '0';
  if (slot < 0 || slot >= kSimSlotCount) return false;
  if (r->slots[slot] == SimSlot::kEmpty) return false;
  if (r->slots[slot] == SimSlot::kRecorder) {
    if (!RecorderOnBus(r)) return false;
    if (r->absentOpens > 0) {
      r->absentOpens--;
      return false;
    }
  }
  *handle = slot;
  r->openHandles++;
  return true;
}

bool SimReadDescriptor(DriverHandle handle, uint8_t* descriptor) {
  SimRecorder* r = gRecorder;
  r->driverCalls++;
  r->descriptorReads++;
  const bool recorder = r->slots[handle] == SimSlot::kRecorder;
  uint8_t bytes[kDescriptorSize] = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  WriteLittleEndian16(recorder ? 0x10C4 : kSimOtherVendorId, bytes + 8);
  WriteLittleEndian16(recorder ? 0x4511 : kSimOtherProductId, bytes + 10);
  bytes[17] = 1;
  std::memcpy(descriptor, bytes, kDescriptorSize);
  return true;
}

// After a restart request or a confirmed boot loader the recorder leaves the bus.
void LeaveIfDue(SimRecorder* r) {
  if (!r->leaveAfterReply) return;
  r->leaveAfterReply = false;
  SimRestart(r);
}

bool SimVendorRequest(DriverHandle handle, const uint8_t* block, uint8_t* buffer, uint16_t length) {
  SimRecorder* r = gRecorder;
  r->driverCalls++;
  SimExchange exchange{};
  exchange.op = SimExchange::kVendor;
  exchange.direction = block[0];
  exchange.request = block[4];
  exchange.value = ReadLittleEndian16(block + 6);
  exchange.index = ReadLittleEndian16(block + 8);
  exchange.length = length;
  if (r->slots[handle] != SimSlot::kRecorder) return false;
  const bool in = exchange.direction == kDirectionIn;
  if (!in && buffer != nullptr) exchange.data.assign(buffer, buffer + length);

  const SimFaultKind fault = TakeFault(r);
  const bool ruleFails = FailsByRule(r, exchange.request);
  const bool wellFormed = block[1] == 2 && block[2] == 0 && block[3] == 0 && block[5] == 0 &&
                          exchange.index == 0 && exchange.direction <= 1;
  bool ok = false;
  if (fault == SimFaultKind::kUnplug) {
    r->plugged = false;
    r->plugAtMs = kSimNever;
  } else if (fault == SimFaultKind::kFail || ruleFails || !wellFormed ||
             (fault == SimFaultKind::kShort && !in)) {
    ok = false;
  } else {
    // The reply goes to a scratch copy first, so a refused request leaves the caller's buffer.
    std::vector<uint8_t> scratch(buffer != nullptr ? buffer : nullptr,
                                 buffer != nullptr ? buffer + length : nullptr);
    uint16_t replied = 0;
    ok = Answer(r, exchange.direction, exchange.request, exchange.value,
                scratch.empty() ? nullptr : scratch.data(), length, &replied);
    if (ok && in) {
      if (fault == SimFaultKind::kShort && replied > 0) replied--;
      if (replied > 0) std::memcpy(buffer, scratch.data(), replied);
      exchange.data.assign(scratch.begin(), scratch.begin() + replied);
    }
    exchange.done = in ? replied : length;
  }
  exchange.ok = ok;
  Log(r, std::move(exchange));
  LeaveIfDue(r);
  return ok;
}

bool SimBulk(DriverHandle handle, bool read, const uint8_t* pipeBlock, uint8_t* buffer,
             uint32_t length, uint32_t* done) {
  SimRecorder* r = gRecorder;
  r->driverCalls++;
  SimExchange exchange{};
  exchange.op = read ? SimExchange::kBulkRead : SimExchange::kBulkWrite;
  exchange.pipe = static_cast<uint8_t>(ReadLittleEndian32(pipeBlock));
  exchange.length = length;
  if (r->slots[handle] != SimSlot::kRecorder) return false;
  const SimFaultKind fault = TakeFault(r);
  const uint32_t pipe = ReadLittleEndian32(pipeBlock);
  bool ok = false;
  uint32_t moved = 0;
  if (fault == SimFaultKind::kUnplug) {
    r->plugged = false;
    r->plugAtMs = kSimNever;
  } else if (fault != SimFaultKind::kFail && r->bulkPending && r->bulkIsRead == read &&
             pipe == (read ? kReadPipe : kWritePipe)) {
    moved = length < r->bulkRemaining ? length : r->bulkRemaining;
    if (fault == SimFaultKind::kShort && moved > 0) moved--;
    uint8_t* place = r->storage + r->bulkOffset;
    if (read) {
      std::memcpy(buffer, place, moved);
    } else {
      for (uint32_t i = 0; i < moved; ++i) place[i] &= buffer[i];  // programming clears bits only
    }
    r->bulkOffset += moved;
    r->bulkRemaining -= moved;
    if (r->bulkRemaining == 0) r->bulkPending = false;
    ok = true;
  }
  exchange.ok = ok;
  exchange.done = moved;
  *done = moved;
  Log(r, std::move(exchange));
  return ok;
}

bool SimBulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer, uint32_t length,
                 uint32_t* done) {
  return SimBulk(handle, true, pipeBlock, buffer, length, done);
}

bool SimBulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer, uint32_t length,
                  uint32_t* done) {
  return SimBulk(handle, false, pipeBlock, buffer, length, done);
}

void SimClose(DriverHandle) {
  gRecorder->driverCalls++;
  gRecorder->openHandles--;
}

const DriverSteps kSimDriverSteps = {SimOpen,     SimReadDescriptor, SimVendorRequest,
                                     SimBulkRead, SimBulkWrite,      SimClose};

}  // namespace

void ResetSimRecorder(SimRecorder* r) {
  for (SimSlot& slot : r->slots) slot = SimSlot::kEmpty;
  r->recorderSlot = 0;
  r->slots[0] = SimSlot::kRecorder;
  r->plugged = true;
  r->plugAtMs = kSimNever;
  r->absentOpens = 0;
  r->restartAbsentOpens = 3;
  r->bootLoaderAnswers = true;
  r->bootLoaderVersion = 0x0100;
  r->inBootLoader = false;
  std::memset(r->codeMemory, 0xFF, sizeof(r->codeMemory));
  // A plausible factory state: code and a serial number area behind it.
  for (uint32_t a = 0; a < kProgrammedCodeSize; ++a)
    r->codeMemory[a] = static_cast<uint8_t>(a * 7 + 3);
  std::memset(r->codeMemory + kSerialCodeAddress, 0, 64);
  SetSimFirmware(r, true, 0x0103);
  SetSimSerial(r, "ABCDE12345");
  for (uint32_t i = 0; i < sizeof(r->storage); ++i)
    r->storage[i] = static_cast<uint8_t>(i * 13 + i / 2112);
  ClearProgress(r);
  r->leaveAfterReply = false;
  r->pendingBootLoaderVersion = 0;
  r->confirmBootLoaderReply = 1;
  r->bulkPending = false;
  r->bulkIsRead = false;
  r->bulkOffset = 0;
  r->bulkRemaining = 0;
  r->eraseStatus = 0;
  r->failRules.clear();
  r->requestCounts.assign(256, 0);
  r->faultAtExchange = 0;
  r->faultKind = SimFaultKind::kNone;
  r->exchanges.clear();
  r->opens = 0;
  r->descriptorReads = 0;
  r->driverCalls = 0;
  r->openHandles = 0;
}

void SetSimFirmware(SimRecorder* r, bool present, uint16_t version) {
  r->firmwareValid = present;
  r->inBootLoader = !present;  // without firmware the boot loader runs
  WriteLittleEndian16(present ? version : 0xFFFF, r->codeMemory + 0x29F9);
}

void SetSimSerial(SimRecorder* r, const char* text) {
  uint8_t* field = r->codeMemory + kSerialAddress;
  std::memset(field, 0, kSerialNumberSize);
  const size_t length = std::strlen(text);
  std::memcpy(field, text, length < kSerialNumberSize ? length : kSerialNumberSize);
}

uint16_t SimFirmwareVersion(const SimRecorder& r) {
  return FirmwareRuns(r) ? ReadLittleEndian16(r.codeMemory + 0x29F9) : 0;
}

void SimSerialText(const SimRecorder& r, char text[22]) {
  std::memcpy(text, r.codeMemory + kSerialAddress, kSerialNumberSize);
  text[kSerialNumberSize] = 0;
}

void SimRestart(SimRecorder* r) {
  r->absentOpens = r->restartAbsentOpens;
  r->bulkPending = false;
  if (r->inBootLoader) {
    if (WholeCodeProgrammed(*r)) {
      if (r->loadAcknowledged) {
        r->firmwareValid = true;
        r->inBootLoader = false;
      } else {
        // A whole image without a load acknowledgement is a new boot loader.
        r->bootLoaderVersion = ReadLittleEndian16(r->codeMemory + 0x1000);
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
  r->plugged = true;
  r->plugAtMs = kSimNever;
  r->absentOpens = 0;
  r->bulkPending = false;
  r->leaveAfterReply = false;
  r->pendingBootLoaderVersion = 0;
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

void SetActiveSimRecorder(SimRecorder* recorder) {
  gRecorder = recorder;
}
SimRecorder* ActiveSimRecorder() {
  return gRecorder;
}
const DriverSteps& SimDriverSteps() {
  return kSimDriverSteps;
}
