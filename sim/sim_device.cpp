/*
 * Models one recorder's memories and running state for the simulator. ResetSimDevice builds a
 * factory state, and the setters and readers change or report firmware and serial bytes in code
 * memory. SimStartAgain is the shared start path: it updates bus presence, then StartDevice picks
 * what runs from the boot-loader progress and clears that progress. SimPowerCycle and
 * SimLeaveForRestart first check whether a boot loader below 2.0 would start from a block 0 that
 * differs from bootBlock, and brick the recorder instead.
 */
#include "sim/sim_device.h"

#include <cstring>

#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "sim/recorder.h"

namespace {

constexpr uint32_t kSerialAddress = kSerialCodeAddress + kSerialOffsetInCodeReply;  // 0x2A07
constexpr uint8_t kErased = 0xFF;  // what erased flash holds
constexpr uint16_t kErasedWord = 0xFFFF;

// Text shorter than the field is zero-padded; longer text is cut at kSerialNumberSize with no
// terminator, so SimSerialText adds one.
void WriteSerial(SimDevice* d, const char* text) {
  uint8_t* field = d->codeMemory + kSerialAddress;
  std::memset(field, 0, kSerialNumberSize);
  const size_t length = std::strlen(text);
  std::memcpy(field, text, length < kSerialNumberSize ? length : kSerialNumberSize);
}

// After this, SimWholeCodeProgrammed is false until every page is erased and every chunk written
// again.
void ClearProgress(SimDevice* d) {
  std::memset(d->pageErased, 0, sizeof(d->pageErased));
  std::memset(d->chunkWritten, 0, sizeof(d->chunkWritten));
  d->loadAcknowledged = false;
}

// A boot loader below 2.0 lives in storage block 0, and the recorder starts from there.
bool StartsFromStorage(const SimDevice& d) {
  return d.bootLoaderVersion < kCodeMemoryBootLoaderVersion;
}

bool StartsFromBrokenStorage(const SimRecorder& r) {
  return StartsFromStorage(r.device) && !SimBootBlockWhole(r);
}

// plugAtMs of kSimNever and no pending restart keep a bricked recorder from coming back.
void Brick(SimPresence* p) {
  p->bricked = true;
  p->plugged = false;
  p->plugAtMs = kSimNever;
  p->restarting = false;
  p->lingerPolls = 0;
}

// A plausible factory state: code and a serial number area behind it, storage with its boot
// block.
void FactoryMemories(SimDevice* d) {
  std::memset(d->codeMemory, kErased, sizeof(d->codeMemory));
  for (uint32_t a = 0; a < kProgrammedCodeSize; ++a)
    d->codeMemory[a] = static_cast<uint8_t>(a * 7 + 3);
  // Clears the whole code-memory reply region at the serial address, so a serial shorter than the
  // field reads back zero-padded.
  std::memset(d->codeMemory + kSerialCodeAddress, 0, kCodeMemoryReplySize);
  for (uint32_t i = 0; i < sizeof(d->storage); ++i)
    d->storage[i] = static_cast<uint8_t>(i * 13 + i / kStoragePageSize);
  // Page 1 onward is copied so that SimBootBlockWhole holds right after a reset.
  std::memcpy(d->bootBlock, d->storage + kStoragePageSize, kSimBootBlockSize);
  SimNoteProgrammedPages(d);
}

void FactoryReplies(SimDevice* d) {
  d->confirmBootLoaderReply = 1;
  d->eraseStatusReply = 0;
  std::memset(d->erasePageReply, 0, sizeof(d->erasePageReply));
  std::memset(d->loadDoneReply, 0, sizeof(d->loadDoneReply));
  const uint8_t postUpdate[kSimLoadReplySize] = {1, 0, 0, 0};
  std::memcpy(d->postUpdateReply, postUpdate, sizeof(postUpdate));
}

// What the device runs once it starts again (see SimStart for where the two ways differ).
void StartDevice(SimDevice* d, SimStart how) {
  d->bulkPending = false;
  d->leaveAfterReply = false;
  if (d->inBootLoader) {
    // An acknowledged whole image becomes firmware on either start. An unacknowledged one is taken
    // as a new boot loader only on kRestart; a power cycle keeps the old boot loader.
    if (SimWholeCodeProgrammed(*d) && d->loadAcknowledged) {
      d->firmwareValid = true;
      d->inBootLoader = false;
    } else if (SimWholeCodeProgrammed(*d) && how == SimStart::kRestart) {
      // A whole image without a load acknowledgement is a new boot loader.
      d->bootLoaderVersion = ReadLittleEndian16(d->codeMemory + kSimBootLoaderVersionOffset);
      d->bootLoaderAnswers = true;
      d->firmwareValid = false;
    }
  } else if (!d->firmwareValid) {
    // Firmware erased while running, such as the entry page, leaves the boot loader to run next.
    d->inBootLoader = true;  // broken firmware: the boot loader takes over
  }
  // Runs after the branches above, so a confirmed storage boot loader's version replaces any
  // version read from code memory.
  if (d->pendingBootLoaderVersion != 0) {
    // A confirmed storage boot loader that has not run yet: the recorder starts from it now.
    d->bootLoaderVersion = d->pendingBootLoaderVersion;
    d->bootLoaderAnswers = true;
    d->pendingBootLoaderVersion = 0;
  }
  // Comes last because the checks above read the progress it clears.
  ClearProgress(d);
}

}  // namespace

void ResetSimDevice(SimDevice* d) {
  d->bootLoaderAnswers = true;
  d->bootLoaderVersion = kSimFactoryBootLoaderVersion;
  // Runs before the version and serial writes, which it would otherwise overwrite.
  FactoryMemories(d);
  d->firmwareValid = true;
  d->inBootLoader = false;
  WriteLittleEndian16(kSimFactoryFirmwareVersion, d->codeMemory + kSimFirmwareVersionAddress);
  WriteSerial(d, kSimFactorySerial);
  ClearProgress(d);
  d->leaveAfterReply = false;
  d->leaveIsSelfRestart = false;
  d->pendingBootLoaderVersion = 0;
  FactoryReplies(d);
  d->bulkPending = false;
  d->bulkIsRead = false;
  d->bulkOffset = 0;
  d->bulkRemaining = 0;
  d->eraseStatus = 0;
}

void SimNoteProgrammedPages(SimDevice* d) {
  for (uint32_t page = 0; page < kSimStorageBlocks * kStoragePagesPerBlock; ++page) {
    const uint8_t* bytes = d->storage + size_t{page} * kStoragePageSize;
    d->pageProgrammed[page] = false;
    // Stops at the first byte that is not erased flash; a page of all erased bytes stays
    // unprogrammed.
    for (uint32_t i = 0; i < kStoragePageSize && !d->pageProgrammed[page]; ++i)
      d->pageProgrammed[page] = bytes[i] != kErased;
  }
}

void SetSimFirmware(SimRecorder* r, bool present, uint16_t version) {
  r->device.firmwareValid = present;
  r->device.inBootLoader = !present;  // without firmware the boot loader runs
  // Absent firmware leaves an erased version word in code memory.
  WriteLittleEndian16(present ? version : kErasedWord,
                      r->device.codeMemory + kSimFirmwareVersionAddress);
}

void SetSimSerial(SimRecorder* r, const char* text) {
  WriteSerial(&r->device, text);
}

uint16_t SimFirmwareVersion(const SimRecorder& r) {
  // Reports 0 whenever the boot loader runs or the firmware is broken.
  return SimFirmwareRuns(r.device)
             ? ReadLittleEndian16(r.device.codeMemory + kSimFirmwareVersionAddress)
             : 0;
}

void SimSerialText(const SimRecorder& r, char text[kSerialNumberSize + 1]) {
  std::memcpy(text, r.device.codeMemory + kSerialAddress, kSerialNumberSize);
  text[kSerialNumberSize] = 0;
}

bool SimBootBlockWhole(const SimRecorder& r) {
  return std::memcmp(r.device.storage + kStoragePageSize, r.device.bootBlock, kSimBootBlockSize) ==
         0;
}

bool SimFirmwareRuns(const SimDevice& d) {
  return d.firmwareValid && !d.inBootLoader;
}

bool SimWholeCodeProgrammed(const SimDevice& d) {
  // True only when each code page was erased and each chunk written since the last start or reset.
  for (bool erased : d.pageErased)
    if (!erased) return false;
  for (bool written : d.chunkWritten)
    if (!written) return false;
  return true;
}

void SimStartAgain(SimRecorder* r, SimStart how) {
  SimPresence* p = &r->presence;
  if (how == SimStart::kRestart) {
    p->absentPolls = p->restartAbsentPolls;
    p->lingerPolls = p->restartLingerPolls;
    // With no lingering polls, the recorder goes straight to being absent.
    p->restarting = p->restartLingerPolls > 0;
  } else {
    p->plugged = true;
    p->plugAtMs = kSimNever;
    p->absentPolls = 0;
    p->lingerPolls = 0;
    p->restarting = false;
  }
  StartDevice(&r->device, how);
}

void SimRestart(SimRecorder* r) {
  SimStartAgain(r, SimStart::kRestart);
}

void SimPowerCycle(SimRecorder* r) {
  // A bricked recorder ignores power cycles and keeps its state.
  if (r->presence.bricked) return;
  if (StartsFromBrokenStorage(*r)) {
    Brick(&r->presence);
    return;
  }
  SimStartAgain(r, SimStart::kPowerCycle);
}

void SimLeaveForRestart(SimRecorder* r) {
  // Only the restart that follows ConfirmBootLoader checks block 0; RestartRecorder always
  // restarts.
  if (r->device.leaveIsSelfRestart && StartsFromBrokenStorage(*r)) {
    Brick(&r->presence);
    return;
  }
  SimRestart(r);
}
