#include "tests/reliability/update_places.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/byte_order.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"

const char* StepName(Step step) {
  static const char* const kNames[] = {"GetFirmwareVersion",
                                       "GetBootLoaderVersion",
                                       "GetSerialNumber",
                                       "block read",
                                       "StorageEraseBlock",
                                       "StorageGetStatus",
                                       "page write",
                                       "page read-back",
                                       "ConfirmBootLoader",
                                       "boot-loader entry",
                                       "boot-loader programming",
                                       "RestartRecorder after the boot loader",
                                       "firmware entry",
                                       "firmware programming",
                                       "FirmwareLoadDone",
                                       "RestartRecorder after the load",
                                       "PostUpdateRequest",
                                       "SetSerialNumber",
                                       "last RestartRecorder"};
  return kNames[static_cast<int>(step)];
}

bool IsStorageStep(Step step) {
  return step >= Step::kBlockRead && step <= Step::kConfirm;
}

namespace {

// Where a page record keeps its page count and its first page (big-endian).
constexpr size_t kPageCountInRecord = 9;
constexpr size_t kFirstPageInRecord = 13;

}  // namespace

// Names every exchange of a run without faults by its place in the procedures.
std::vector<Place> Classify(const std::vector<SimExchange>& log, UpdatePath path) {
  std::vector<Place> places(log.size(), Place{Step::kIdFirmware, 0});
  size_t loadDone = 0;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].op == SimExchange::kVendor && log[i].request == kFirmwareLoadDone) loadDone = i;
  const size_t firmwareStart = loadDone - 2 - kCodePageCount * (1 + kCodeChunksPerPage);
  places[0] = {Step::kIdFirmware, 0};
  places[1] = {Step::kIdBootLoader, 0};
  places[2] = {Step::kIdSerial, 0};
  Place current{Step::kBlockRead, 0};
  for (size_t i = 3; i < firmwareStart; ++i) {
    const SimExchange& e = log[i];
    if (path == UpdatePath::kCodeMemory) {
      places[i] = {i < 5                   ? Step::kCmEntry
                   : i + 1 < firmwareStart ? Step::kCmProgram
                                           : Step::kCmRestart,
                   i == 4 ? 1u : 0u};
      continue;
    }
    if (e.op == SimExchange::kVendor) {
      const bool record = e.data.size() == kStoragePageRequestSize;
      const uint32_t count = record ? ReadBigEndian32(&e.data[kPageCountInRecord]) : 0;
      const uint32_t first = record ? ReadBigEndian32(&e.data[kFirstPageInRecord]) : 0;
      switch (e.request) {
        case kStorageReadPages:
          current = {count == kStoragePagesPerBlock ? Step::kBlockRead : Step::kReadBack, first};
          break;
        case kStorageWritePages:
          current = {Step::kWritePage, first};
          break;
        case kStorageEraseBlock:
          current = {Step::kErase, 0};
          break;
        case kStorageGetStatus:
          current = {Step::kStatus, 0};
          break;
        default:
          current = {Step::kConfirm, 0};
          break;
      }
    }
    places[i] = current;  // a transfer belongs to the set-up before it
  }
  places[firmwareStart] = {Step::kFwEntry, 0};
  places[firmwareStart + 1] = {Step::kFwEntry, 1};
  for (size_t i = firmwareStart + 2; i < loadDone; ++i) places[i] = {Step::kFwProgram, 0};
  places[loadDone] = {Step::kFwLoadDone, 0};
  places[loadDone + 1] = {Step::kFwRestart, 0};
  places[loadDone + 2] = {Step::kFwPostUpdate, 0};
  places[loadDone + 3] = {Step::kFwSetSerial, 0};
  places[loadDone + 4] = {Step::kFwFinalRestart, 0};
  return places;
}

const char* VerdictName(Verdict verdict) {
  static const char* const kNames[] = {"OK", "boot loader Failed", "firmware Failed",
                                       "no boot loader"};
  return kNames[static_cast<int>(verdict)];
}

std::string TailOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return kReplacingFirmware + kStepOk + kEnd;
    case Verdict::kBootLoaderFailed:
      return kReplacingBootLoader + kStepFailed + kEnd;
    case Verdict::kFirmwareFailed:
      return kReplacingFirmware + kStepFailed + kEnd;
    default:
      return "Boot Loader not found. Firmware loading is not possible.\n" + kEnd;
  }
}

bool PageComparedAfterRewrite(uint32_t page) {
  // Read-back slots 0 to 7 (pages 1 to 8) hold the 15360 image bytes that are compared.
  return page >= 1 && (page - 1) * kStoragePageSize < kStorageImageSize;
}

// The verdict that the procedures reach after a fault at this place.
Verdict Expected(UpdatePath path, Place place, SimFaultKind kind) {
  switch (kind) {
    case SimFaultKind::kShort:  // a reply one byte short: only the version queries notice
      if (place.step == Step::kIdBootLoader)
        return MinorOf(BootLoaderVersionFor(path)) == 0 ? Verdict::kBootLoaderNotFound
                                                        : Verdict::kOk;
      return Verdict::kOk;
    case SimFaultKind::kFail:
      switch (place.step) {
        case Step::kBlockRead:  // stops before the erase
        case Step::kErase:      // pages written over old data cannot read back equal
        case Step::kCmEntry:    // the recorder stays in its firmware: programming refused
        case Step::kCmProgram:
          return Verdict::kBootLoaderFailed;
        case Step::kWritePage:
        case Step::kReadBack:
          return PageComparedAfterRewrite(place.page) ? Verdict::kBootLoaderFailed : Verdict::kOk;
        case Step::kFwEntry:
          // Without its restart the recorder never enters the boot loader. Without the erase it
          // restarts into its firmware, unless a new boot loader waits for it anyway.
          if (place.page == 1) return Verdict::kFirmwareFailed;
          return path == UpdatePath::kCodeMemory ? Verdict::kOk : Verdict::kFirmwareFailed;
        case Step::kConfirm:  // the new boot loader never starts: the firmware is not written
        case Step::kCmRestart:
          return Verdict::kFirmwareFailed;
        case Step::kFwProgram:
        case Step::kFwLoadDone:
          return Verdict::kFirmwareFailed;
        default:  // results that the procedures do not examine
          return Verdict::kOk;
      }
    case SimFaultKind::kNoRestart:
      // A restart wait that gives up before code memory is programmed fails its step. The one
      // after the load goes on: the last restart installs the firmware all the same.
      switch (place.step) {
        case Step::kCmEntry:
          return Verdict::kBootLoaderFailed;
        case Step::kConfirm:
        case Step::kCmRestart:
        case Step::kFwEntry:
          return Verdict::kFirmwareFailed;
        default:
          return Verdict::kOk;
      }
    default:  // unplugged for good: every later request fails
      switch (place.step) {
        case Step::kIdFirmware:
        case Step::kIdBootLoader:
          return Verdict::kBootLoaderNotFound;
        case Step::kIdSerial:
          return path == UpdatePath::kFirmwareOnly ? Verdict::kFirmwareFailed
                                                   : Verdict::kBootLoaderFailed;
        case Step::kConfirm:  // its failure reads as success; the firmware then fails
        case Step::kCmRestart:
          return Verdict::kFirmwareFailed;
        case Step::kReadBack:  // pages past the image are read back but not compared
          return PageComparedAfterRewrite(place.page) ? Verdict::kBootLoaderFailed
                                                      : Verdict::kFirmwareFailed;
        case Step::kFwRestart:  // the firmware is whole and acknowledged by then
        case Step::kFwPostUpdate:
        case Step::kFwSetSerial:
        case Step::kFwFinalRestart:
          return Verdict::kOk;
        default:
          return IsStorageStep(place.step) || place.step == Step::kCmEntry ||
                         place.step == Step::kCmProgram
                     ? Verdict::kBootLoaderFailed
                     : Verdict::kFirmwareFailed;
      }
  }
}

// Page 0 of storage block 0 is erased and its own write never lands.
bool PageZeroLost(Place place, SimFaultKind kind) {
  if (kind == SimFaultKind::kUnplug && place.step == Step::kStatus) return true;
  return kind != SimFaultKind::kShort && place.step == Step::kWritePage && place.page == 0;
}

bool HasRequest(const std::vector<SimExchange>& log, uint8_t request) {
  return std::any_of(log.begin(), log.end(), [request](const SimExchange& e) {
    return e.op == SimExchange::kVendor && e.request == request;
  });
}

std::vector<uint8_t> PageZero(const SimRecorder& recorder) {
  return std::vector<uint8_t>(recorder.storage, recorder.storage + kStoragePageSize);
}

void RunCleanUpdate(SimRecorder* recorder, UpdatePath path, CleanRun* clean) {
  PrepareRecorder(recorder, path);
  clean->storage.assign(recorder->storage, recorder->storage + sizeof(recorder->storage));
  const InProcessRun run = RunOnce(recorder, kKeys);
  ASSERT_EQ(run.output.substr(run.output.size() - TailOf(Verdict::kOk).size()),
            TailOf(Verdict::kOk));
  clean->log = recorder->exchanges;
  clean->places = Classify(clean->log, path);
  clean->pageZero.assign(clean->storage.begin(), clean->storage.begin() + kStoragePageSize);
}

bool PageZeroErased(const SimRecorder& recorder) {
  return std::all_of(recorder.storage, recorder.storage + kStoragePageSize,
                     [](uint8_t b) { return b == 0xFF; });
}

void CheckStorage(const SimRecorder& recorder, const CleanRun& clean, bool pageZeroLost) {
  if (!HasRequest(recorder.exchanges, kStorageEraseBlock)) {
    EXPECT_TRUE(std::equal(clean.storage.begin(), clean.storage.end(), recorder.storage))
        << "storage changed although no erase was sent";
  } else if (pageZeroLost) {
    EXPECT_TRUE(PageZeroErased(recorder));
  } else {
    EXPECT_EQ(PageZero(recorder), clean.pageZero) << "page 0 not written back as read";
  }
}
