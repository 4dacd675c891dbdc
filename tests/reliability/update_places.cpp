#include "tests/reliability/update_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "platform/byte_order.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "sim/sim_command_rules.h"
#include "update/images.h"

namespace {

// One phase of a procedure as it shows in the exchange log: the vendor requests that it is made
// of, and the request that closes it (0: it lasts while its requests come). A bulk transfer
// belongs to the set-up before it.
struct PhaseOfProcedure {
  UpdatePhase phase;
  const char* name;
  uint8_t requests[5];
  uint8_t closedBy;
};

// Every phase, in the order the procedures run them. The storage method's requests interleave
// (read, erase, status, writes and read-backs), so its phases form one stretch whose exchanges
// are named by their request; the log of a clean run says how many requests each phase takes.
constexpr PhaseOfProcedure kPhases[] = {
    {UpdatePhase::kIdFirmware,
     Command(kGetFirmwareVersion).name,
     {kGetFirmwareVersion},
     kGetFirmwareVersion},
    {UpdatePhase::kIdBootLoader,
     Command(kGetBootLoaderVersion).name,
     {kGetBootLoaderVersion},
     kGetBootLoaderVersion},
    {UpdatePhase::kIdSerial, Command(kGetSerialNumber).name, {kGetSerialNumber}, kGetSerialNumber},
    {UpdatePhase::kBlockRead,
     "block read",
     {kStorageReadPages, kStorageEraseBlock, kStorageGetStatus, kStorageWritePages,
      kConfirmBootLoader},
     kConfirmBootLoader},
    {UpdatePhase::kErase, Command(kStorageEraseBlock).name, {}, 0},
    {UpdatePhase::kStatus, Command(kStorageGetStatus).name, {}, 0},
    {UpdatePhase::kWritePage, "page write", {}, 0},
    {UpdatePhase::kReadBack, "page read-back", {}, 0},
    {UpdatePhase::kConfirm, Command(kConfirmBootLoader).name, {}, 0},
    {UpdatePhase::kCmEntry,
     "boot-loader entry",
     {kEraseCodePage, kRestartRecorder},
     kRestartRecorder},
    {UpdatePhase::kCmProgram, "boot-loader programming", {kEraseCodePage, kWriteCodeMemory}, 0},
    {UpdatePhase::kCmRestart,
     "RestartRecorder after the boot loader",
     {kRestartRecorder},
     kRestartRecorder},
    {UpdatePhase::kFwEntry, "firmware entry", {kEraseCodePage, kRestartRecorder}, kRestartRecorder},
    {UpdatePhase::kFwProgram, "firmware programming", {kEraseCodePage, kWriteCodeMemory}, 0},
    {UpdatePhase::kFwLoadDone,
     Command(kFirmwareLoadDone).name,
     {kFirmwareLoadDone},
     kFirmwareLoadDone},
    {UpdatePhase::kFwRestart,
     "RestartRecorder after the load",
     {kRestartRecorder},
     kRestartRecorder},
    {UpdatePhase::kFwPostUpdate,
     Command(kPostUpdateRequest).name,
     {kPostUpdateRequest},
     kPostUpdateRequest},
    {UpdatePhase::kFwSetSerial,
     Command(kSetSerialNumber).name,
     {kSetSerialNumber},
     kSetSerialNumber},
    {UpdatePhase::kFwFinalRestart, "last RestartRecorder", {kRestartRecorder}, kRestartRecorder},
};

// Requests of the command set that no update path sends: ReadCodeMemory reads the serial number
// only of a recorder without firmware, which no path starts from.
constexpr uint8_t kOutsideTheUpdatePaths[] = {kReadCodeMemory};

// Every request of the command set has its place in the procedures, or is known to have none: a
// request added to the command set is placed here before the fault matrix builds.
constexpr bool PlacesEveryRequest() {
  for (const CommandRow& row : kCommandSet) {
    bool placed = std::find(std::begin(kOutsideTheUpdatePaths), std::end(kOutsideTheUpdatePaths),
                            row.code) != std::end(kOutsideTheUpdatePaths);
    for (const PhaseOfProcedure& phase : kPhases)
      placed = placed || std::find(std::begin(phase.requests), std::end(phase.requests),
                                   row.code) != std::end(phase.requests);
    if (!placed) return false;
  }
  return true;
}
static_assert(PlacesEveryRequest(), "each request of the command set has a phase, or none");

constexpr bool InOrderOfTheEnum() {
  for (size_t i = 0; i < std::size(kPhases); ++i)
    if (static_cast<size_t>(kPhases[i].phase) != i) return false;
  return true;
}
static_assert(InOrderOfTheEnum() &&
              std::size(kPhases) == 1 + static_cast<size_t>(UpdatePhase::kFwFinalRestart));

const PhaseOfProcedure& PhaseEntry(UpdatePhase phase) {
  return kPhases[static_cast<int>(phase)];
}

// The phases that each path runs through; the storage stretch stands for all its phases.
std::vector<UpdatePhase> PhasesOf(UpdatePath path) {
  std::vector<UpdatePhase> phases = {UpdatePhase::kIdFirmware, UpdatePhase::kIdBootLoader,
                                     UpdatePhase::kIdSerial};
  if (path == UpdatePath::kStorage) phases.push_back(UpdatePhase::kBlockRead);
  if (path == UpdatePath::kCodeMemory) {
    phases.insert(phases.end(),
                  {UpdatePhase::kCmEntry, UpdatePhase::kCmProgram, UpdatePhase::kCmRestart});
  }
  for (int phase = static_cast<int>(UpdatePhase::kFwEntry);
       phase <= static_cast<int>(UpdatePhase::kFwFinalRestart); ++phase)
    phases.push_back(static_cast<UpdatePhase>(phase));
  return phases;
}

bool MadeOf(const PhaseOfProcedure& phase, uint8_t request) {
  return std::find(std::begin(phase.requests), std::end(phase.requests), request) !=
         std::end(phase.requests);
}

// The storage method's phase of one request, and the page that its record names.
Place StoragePlace(const SimExchange& e) {
  const bool record = e.data.size() == kStoragePageRequestSize;
  const uint32_t count = record ? ReadBigEndian32(&e.data[kSimPageRecordCount]) : 0;
  const uint32_t first = record ? ReadBigEndian32(&e.data[kSimPageRecordFirst]) : 0;
  switch (e.request) {
    case kStorageReadPages:
      return {count == kStoragePagesPerBlock ? UpdatePhase::kBlockRead : UpdatePhase::kReadBack,
              first};
    case kStorageWritePages:
      return {UpdatePhase::kWritePage, first};
    case kStorageEraseBlock:
      return {UpdatePhase::kErase, 0};
    case kStorageGetStatus:
      return {UpdatePhase::kStatus, 0};
    default:
      return {UpdatePhase::kConfirm, 0};
  }
}

}  // namespace

const char* PhaseName(UpdatePhase phase) {
  return PhaseEntry(phase).name;
}

bool IsStoragePhase(UpdatePhase phase) {
  return phase >= UpdatePhase::kBlockRead && phase <= UpdatePhase::kConfirm;
}

std::vector<Place> Classify(const std::vector<SimExchange>& log, UpdatePath path) {
  const std::vector<UpdatePhase> phases = PhasesOf(path);
  std::vector<Place> places(log.size(), Place{UpdatePhase::kIdFirmware, 0});
  size_t next = 0;  // the phase that a request outside the current one must open
  const PhaseOfProcedure* current = nullptr;
  bool closed = true;
  Place place{UpdatePhase::kIdFirmware, 0};
  for (size_t i = 0; i < log.size(); ++i) {
    const SimExchange& e = log[i];
    if (e.op == SimExchange::kVendor) {
      if (closed || !MadeOf(*current, e.request)) {
        if (next == phases.size() || !MadeOf(PhaseEntry(phases[next]), e.request)) {
          ADD_FAILURE() << PathName(path) << " path, exchange " << i + 1 << ": request 0x"
                        << std::hex << int{e.request} << " where the procedures have "
                        << (next == phases.size() ? "nothing more" : PhaseName(phases[next]));
          return places;
        }
        current = &PhaseEntry(phases[next++]);
      }
      closed = e.request == current->closedBy;
      if (current->phase == UpdatePhase::kBlockRead) {
        place = StoragePlace(e);
      } else {
        // An entry's restart is told apart from its erase by page 1.
        const bool entryRestart =
            (current->phase == UpdatePhase::kCmEntry || current->phase == UpdatePhase::kFwEntry) &&
            e.request == kRestartRecorder;
        place = {current->phase, entryRestart ? 1u : 0u};
      }
    }
    places[i] = place;  // a transfer belongs to the set-up before it
  }
  EXPECT_TRUE(next == phases.size() && closed)
      << PathName(path) << " path: the log ends before the procedures do";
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
      if (place.phase == UpdatePhase::kIdBootLoader)
        return MinorOf(BootLoaderVersionFor(path)) == 0 ? Verdict::kBootLoaderNotFound
                                                        : Verdict::kOk;
      return Verdict::kOk;
    case SimFaultKind::kFail:
      switch (place.phase) {
        case UpdatePhase::kBlockRead:  // stops before the erase
        case UpdatePhase::kErase:      // pages written over old data cannot read back equal
        case UpdatePhase::kCmEntry:    // the recorder stays in its firmware: programming refused
        case UpdatePhase::kCmProgram:
          return Verdict::kBootLoaderFailed;
        case UpdatePhase::kWritePage:
        case UpdatePhase::kReadBack:
          return PageComparedAfterRewrite(place.page) ? Verdict::kBootLoaderFailed : Verdict::kOk;
        case UpdatePhase::kFwEntry:
          // Without its restart the recorder never enters the boot loader. Without the erase it
          // restarts into its firmware, unless a new boot loader waits for it anyway.
          if (place.page == 1) return Verdict::kFirmwareFailed;
          return path == UpdatePath::kCodeMemory ? Verdict::kOk : Verdict::kFirmwareFailed;
        case UpdatePhase::kConfirm:  // the new boot loader never starts: the firmware is not
                                     // written
        case UpdatePhase::kCmRestart:
          return Verdict::kFirmwareFailed;
        case UpdatePhase::kFwProgram:
        case UpdatePhase::kFwLoadDone:
          return Verdict::kFirmwareFailed;
        default:  // results that the procedures do not examine
          return Verdict::kOk;
      }
    case SimFaultKind::kNoRestart:
      // A restart wait that gives up before code memory is programmed fails its step. The one
      // after the load goes on: the last restart installs the firmware all the same.
      switch (place.phase) {
        case UpdatePhase::kCmEntry:
          return Verdict::kBootLoaderFailed;
        case UpdatePhase::kConfirm:
        case UpdatePhase::kCmRestart:
        case UpdatePhase::kFwEntry:
          return Verdict::kFirmwareFailed;
        default:
          return Verdict::kOk;
      }
    default:  // unplugged for good: every later request fails
      switch (place.phase) {
        case UpdatePhase::kIdFirmware:
        case UpdatePhase::kIdBootLoader:
          return Verdict::kBootLoaderNotFound;
        case UpdatePhase::kIdSerial:
          return path == UpdatePath::kFirmwareOnly ? Verdict::kFirmwareFailed
                                                   : Verdict::kBootLoaderFailed;
        case UpdatePhase::kConfirm:  // its failure reads as success; the firmware then fails
        case UpdatePhase::kCmRestart:
          return Verdict::kFirmwareFailed;
        case UpdatePhase::kReadBack:  // pages past the image are read back but not compared
          return PageComparedAfterRewrite(place.page) ? Verdict::kBootLoaderFailed
                                                      : Verdict::kFirmwareFailed;
        case UpdatePhase::kFwRestart:  // the firmware is whole and acknowledged by then
        case UpdatePhase::kFwPostUpdate:
        case UpdatePhase::kFwSetSerial:
        case UpdatePhase::kFwFinalRestart:
          return Verdict::kOk;
        default:
          return IsStoragePhase(place.phase) || place.phase == UpdatePhase::kCmEntry ||
                         place.phase == UpdatePhase::kCmProgram
                     ? Verdict::kBootLoaderFailed
                     : Verdict::kFirmwareFailed;
      }
  }
}

PageZeroAfterFault PageZeroAfter(Place place, bool transfer, SimFaultKind kind) {
  const PageZeroAfterFault asRead{false, PageZeroContent::kAsRead};
  switch (place.phase) {
    case UpdatePhase::kErase:
      // Not erased: the block keeps its programmed pages, which refuse every write.
      return kind == SimFaultKind::kNone || kind == SimFaultKind::kNoRestart
                 ? asRead
                 : PageZeroAfterFault{true, PageZeroContent::kAsRead};
    case UpdatePhase::kStatus:  // erased; a failed status request leaves the status at 0
      return kind == SimFaultKind::kUnplug ? PageZeroAfterFault{true, PageZeroContent::kErased}
                                           : asRead;
    case UpdatePhase::kWritePage:
      if (place.page != 0) return asRead;
      if (kind == SimFaultKind::kUnplug) return {true, PageZeroContent::kErased};
      // A refused set-up is sent again and lands; a transfer that failed is not sent again. One
      // that moved a byte short is followed by one of the missing byte.
      if (!transfer) return asRead;
      return kind == SimFaultKind::kFail ? PageZeroAfterFault{true, PageZeroContent::kErased}
                                         : asRead;
    default:
      return asRead;
  }
}

// A restart request that fails, or a confirmation lost on the way, leaves the recorder on the bus:
// the wait that follows gives up and nothing more may be sent.
bool RestartLost(Place place) {
  return place.phase == UpdatePhase::kConfirm || place.phase == UpdatePhase::kCmRestart ||
         ((place.phase == UpdatePhase::kCmEntry || place.phase == UpdatePhase::kFwEntry) &&
          place.page == 1);
}

// Faults that keep the serial number from being rewritten (it stays as it was).
bool SerialNotRewritten(Place place, SimFaultKind kind) {
  switch (place.phase) {
    case UpdatePhase::kIdSerial:
      return kind == SimFaultKind::kFail;  // an empty serial is never sent
    case UpdatePhase::kFwRestart:          // the firmware is not running when it is sent
    case UpdatePhase::kFwSetSerial:
      return kind != SimFaultKind::kShort;
    case UpdatePhase::kFwPostUpdate:
      return kind == SimFaultKind::kUnplug;
    default:
      return false;
  }
}

// Power lost from the erase of block 0 until the new boot loader is confirmed: the recorder, whose
// boot loader lives in that block, never starts again.
bool Bricks(UpdatePath path, Place place, SimFaultKind kind) {
  if (path != UpdatePath::kStorage || kind != SimFaultKind::kUnplug) return false;
  return place.phase == UpdatePhase::kStatus || place.phase == UpdatePhase::kWritePage ||
         place.phase == UpdatePhase::kReadBack || place.phase == UpdatePhase::kConfirm;
}

bool HasRequest(const std::vector<SimExchange>& log, uint8_t request) {
  return std::any_of(log.begin(), log.end(), [request](const SimExchange& e) {
    return e.op == SimExchange::kVendor && e.request == request;
  });
}

std::vector<uint8_t> PageZero(const SimRecorder& recorder) {
  return std::vector<uint8_t>(recorder.device.storage, recorder.device.storage + kStoragePageSize);
}

void RunCleanUpdate(SimRecorder* recorder, UpdatePath path, CleanRun* clean) {
  PrepareRecorder(recorder, path);
  clean->storage.assign(recorder->device.storage,
                        recorder->device.storage + sizeof(recorder->device.storage));
  const InProcessRun run = RunOnce(recorder, kKeys);
  ASSERT_EQ(run.output.substr(run.output.size() - TailOf(Verdict::kOk).size()),
            TailOf(Verdict::kOk));
  clean->log = recorder->log.exchanges;
  clean->places = Classify(clean->log, path);
  clean->pageZero.assign(clean->storage.begin(), clean->storage.begin() + kStoragePageSize);
}

bool PageZeroErased(const SimRecorder& recorder) {
  return std::all_of(recorder.device.storage, recorder.device.storage + kStoragePageSize,
                     [](uint8_t b) { return b == 0xFF; });
}

void CheckStorage(const SimRecorder& recorder, const CleanRun& clean, PageZeroContent pageZero) {
  if (!HasRequest(recorder.log.exchanges, kStorageEraseBlock)) {
    EXPECT_TRUE(std::equal(clean.storage.begin(), clean.storage.end(), recorder.device.storage))
        << "storage changed although no erase was sent";
    return;
  }
  switch (pageZero) {
    case PageZeroContent::kAsRead:
      EXPECT_EQ(PageZero(recorder), clean.pageZero) << "page 0 not written back as read";
      break;
    case PageZeroContent::kErased:
      EXPECT_TRUE(PageZeroErased(recorder));
      break;
  }
}
