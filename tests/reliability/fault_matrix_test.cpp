// Every driver exchange of a whole update, made to fail, unplugged for good, or answered one byte
// short, and every restart that does not happen, on each of the three boot-loader paths; then the
// program run again on the recorder as the faulty run left it. Each run is checked against what
// the procedures do after a fault at that request, against what the recorder was left holding,
// and for bounded time. A recorder that lost its boot loader (bricked) is counted apart:
// no rerun can reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/driver_link.h"
#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "tests/console_texts.h"
#include "tests/reliability/update_run.h"
#include "update/images.h"

namespace {

constexpr char kKeys[] = "YLYY";  // yes, load, yes to the boot loader, and the last key
constexpr uint16_t kOfferedVersion = 0x0105;
constexpr uint16_t kRequiredVersion = 0x0201;
const std::string kOldSerial = "ABCDE12345";
const std::string kNewSerial = "ABCDEW12345";
const std::string& kEnd = kPressAnyKey;
// Three restart waits at most, each of two phases bounded by the link.
constexpr uint64_t kRunBoundMs = 6 * (kRestartPhaseLimitMs + 1000);

// Where an exchange stands in the procedures.
enum class Step {
  kIdFirmware,    // GetFirmwareVersion at the start
  kIdBootLoader,  // GetBootLoaderVersion
  kIdSerial,      // GetSerialNumber
  kBlockRead,     // storage method: whole-block read, set-up or transfer
  kErase,         // StorageEraseBlock
  kStatus,        // StorageGetStatus
  kWritePage,     // a page write, set-up or transfer
  kReadBack,      // a page read-back, set-up or transfer
  kConfirm,       // ConfirmBootLoader
  kCmEntry,       // code-memory method: EnterBootLoader's erase or restart
  kCmProgram,     // its 189 programming requests
  kCmRestart,     // the dialogue's RestartRecorder after it
  kFwEntry,       // firmware: EnterBootLoader's erase or restart
  kFwProgram,
  kFwLoadDone,
  kFwRestart,  // RestartRecorder after FirmwareLoadDone
  kFwPostUpdate,
  kFwSetSerial,
  kFwFinalRestart,
};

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

struct Place {
  Step step;
  uint32_t page;  // storage page of a write or read-back; in an entry, 1 for its restart
};

// A restart request that fails, or a confirmation lost on the way, leaves the recorder on the bus:
// the wait that follows gives up and nothing more may be sent.
bool RestartLost(Place place) {
  return place.step == Step::kConfirm || place.step == Step::kCmRestart ||
         ((place.step == Step::kCmEntry || place.step == Step::kFwEntry) && place.page == 1);
}

bool IsStorageStep(Step step) {
  return step >= Step::kBlockRead && step <= Step::kConfirm;
}

// Where a page record keeps its page count and its first page (big-endian).
constexpr size_t kPageCountInRecord = 9;
constexpr size_t kFirstPageInRecord = 13;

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

enum class Verdict { kOk, kBootLoaderFailed, kFirmwareFailed, kNoBootLoader };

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
        return MinorOf(BootLoaderVersionFor(path)) == 0 ? Verdict::kNoBootLoader : Verdict::kOk;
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
          return Verdict::kNoBootLoader;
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

// A short reply to a request without a reply stage cannot be carried: the recorder refuses it.
SimFaultKind EffectiveKind(const SimExchange& exchange, SimFaultKind kind) {
  if (kind == SimFaultKind::kShort && exchange.op == SimExchange::kVendor &&
      exchange.direction == kDirectionOut)
    return SimFaultKind::kFail;
  return kind;
}

// Faults that keep the serial number from being rewritten (it stays as it was).
bool SerialNotRewritten(Place place, SimFaultKind kind) {
  switch (place.step) {
    case Step::kIdSerial:
      return kind == SimFaultKind::kFail;  // an empty serial is never sent
    case Step::kFwRestart:                 // the firmware is not running when it is sent
    case Step::kFwSetSerial:
      return kind != SimFaultKind::kShort;
    case Step::kFwPostUpdate:
      return kind == SimFaultKind::kUnplug;
    default:
      return false;
  }
}

// The exchanges that make the recorder restart: the restart requests, and ConfirmBootLoader, after
// which it restarts by itself.
bool CausesRestart(const SimExchange& exchange) {
  return exchange.op == SimExchange::kVendor &&
         (exchange.request == kRestartRecorder || exchange.request == kConfirmBootLoader);
}

// Power lost from the erase of block 0 until the new boot loader is confirmed: the recorder, whose
// boot loader lives in that block, never starts again.
bool Bricks(UpdatePath path, Place place, SimFaultKind kind) {
  if (path != UpdatePath::kStorage || kind != SimFaultKind::kUnplug) return false;
  return place.step == Step::kStatus || place.step == Step::kWritePage ||
         place.step == Step::kReadBack || place.step == Step::kConfirm;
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

struct Tally {
  int runs = 0;
  int verdicts[4] = {};
  int pageZeroLost = 0;
  int serialKeptOld = 0;
  int bricked = 0;
  int reruns = 0;
  int rerunsMended = 0;
};

struct MatrixCase {
  UpdatePath path;
  SimFaultKind kind;
};

std::string KindName(SimFaultKind kind) {
  switch (kind) {
    case SimFaultKind::kFail:
      return "Fail";
    case SimFaultKind::kUnplug:
      return "Unplug";
    case SimFaultKind::kShort:
      return "Short";
    default:
      return "NoRestart";
  }
}

// The run without faults: its exchanges, each named by its place in the procedures, and the
// storage as it was before it.
struct CleanRun {
  std::vector<uint8_t> storage;
  std::vector<uint8_t> pageZero;
  std::vector<SimExchange> log;
  std::vector<Place> places;
};

// One fault of the matrix: the exchange that it strikes and the verdict that follows.
struct Fault {
  UpdatePath path;
  SimFaultKind kind;       // as injected
  SimFaultKind effective;  // as the recorder carries it out
  uint32_t exchange;       // 1-based
  Place place;
  Verdict expected;
};

// What one faulted run and its rerun left, for the tally.
struct Outcome {
  bool pageZeroLost = false;
  bool serialKeptOld = false;  // an OK run that did not rewrite the serial number
  bool bricked = false;
  bool mended = false;
};

void RunCleanUpdate(SimRecorder* recorder, UpdatePath path, CleanRun* clean) {
  PrepareRecorder(recorder, path);
  clean->storage.assign(recorder->storage, recorder->storage + sizeof(recorder->storage));
  const RunResult run = RunOnce(recorder, kKeys);
  ASSERT_EQ(run.output.substr(run.output.size() - TailOf(Verdict::kOk).size()),
            TailOf(Verdict::kOk));
  clean->log = recorder->exchanges;
  clean->places = Classify(clean->log, path);
  clean->pageZero.assign(clean->storage.begin(), clean->storage.begin() + kStoragePageSize);
}

Fault FaultAt(const CleanRun& clean, UpdatePath path, SimFaultKind kind, uint32_t exchange) {
  Fault fault{path,
              kind,
              EffectiveKind(clean.log[exchange - 1], kind),
              exchange,
              clean.places[exchange - 1],
              Verdict::kOk};
  fault.expected = Expected(path, fault.place, fault.effective);
  return fault;
}

std::string Describe(const Fault& fault) {
  return std::string(PathName(fault.path)) + ", " + KindName(fault.kind) + " at exchange " +
         std::to_string(fault.exchange) + " (" + StepName(fault.place.step) + ", page " +
         std::to_string(fault.place.page) + "), expected " + VerdictName(fault.expected);
}

// The run up to the fault is the clean one; the faulted exchange is the one named.
void RunFaultedUpdate(SimRecorder* recorder, const CleanRun& clean, const Fault& fault,
                      RunResult* run) {
  PrepareRecorder(recorder, fault.path);
  recorder->faultAtExchange = fault.exchange;
  recorder->faultKind = fault.kind;
  *run = RunOnce(recorder, kKeys);
  const std::vector<SimExchange>& log = recorder->exchanges;
  const SimExchange& target = clean.log[fault.exchange - 1];
  ASSERT_GE(log.size(), fault.exchange);
  ASSERT_EQ(log[fault.exchange - 1].op, target.op);
  ASSERT_EQ(log[fault.exchange - 1].request, target.request);
  ASSERT_EQ(log[fault.exchange - 1].value, target.value);
}

// The verdict, byte for byte, and bounded time; no device left open.
void CheckVerdict(const Fault& fault, const RunResult& run, const SimRecorder& recorder) {
  EXPECT_EQ(run.exitCode, 0);
  const std::string tail = TailOf(fault.expected);
  ASSERT_GE(run.output.size(), tail.size()) << run.output;
  EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail) << run.output;
  EXPECT_EQ(run.output.find("Failed"), run.output.rfind("Failed")) << "one verdict per run";
  if (fault.expected != Verdict::kBootLoaderFailed) {
    EXPECT_EQ(run.output.find(kReplacingBootLoader + kStepFailed), std::string::npos);
  }
  EXPECT_LE(run.simulatedMs, kRunBoundMs);
  EXPECT_EQ(recorder.openHandles, 0);
  EXPECT_TRUE(run.errors.empty()) << run.errors;
}

// Nothing is sent after a failure where the procedures stop.
void CheckNothingSentAfterAStop(const Fault& fault, const std::vector<SimExchange>& log) {
  const std::vector<SimExchange> after(log.begin() + fault.exchange, log.end());
  const Step step = fault.place.step;
  if (fault.expected == Verdict::kBootLoaderFailed || fault.expected == Verdict::kNoBootLoader) {
    EXPECT_FALSE(HasRequest(log, kFirmwareLoadDone));
    EXPECT_FALSE(HasRequest(log, kConfirmBootLoader)) << "confirmed a block that did not match";
    if (fault.path == UpdatePath::kCodeMemory && step != Step::kIdBootLoader) {
      for (const SimExchange& e : after) {
        EXPECT_TRUE(e.request == kEraseCodePage || e.request == kWriteCodeMemory ||
                    (step == Step::kCmEntry && e.request == kRestartRecorder))
            << "request 0x" << std::hex << int{e.request} << " after the failed programming";
      }
    }
  }
  if (fault.expected == Verdict::kFirmwareFailed) {
    EXPECT_FALSE(HasRequest(log, kPostUpdateRequest));
    EXPECT_FALSE(HasRequest(log, kSetSerialNumber));
    for (const SimExchange& e : after) {
      EXPECT_FALSE(e.op == SimExchange::kVendor && e.request == kFirmwareLoadDone)
          << "FirmwareLoadDone after failed programming";
    }
    if (step == Step::kFwLoadDone) {
      EXPECT_TRUE(after.empty());
    }
  }
  if ((fault.effective == SimFaultKind::kFail || fault.effective == SimFaultKind::kNoRestart) &&
      RestartLost(fault.place)) {
    EXPECT_TRUE(after.empty()) << "sent after a restart wait that gave up";
  }
  if (step == Step::kBlockRead && fault.effective != SimFaultKind::kShort) {
    EXPECT_FALSE(HasRequest(log, kStorageEraseBlock)) << "erased without the whole block read";
    EXPECT_FALSE(HasRequest(log, kStorageWritePages));
  }
}

// A recorder that was unplugged is plugged in again before it is looked at.
void PlugInAgain(SimRecorder* recorder, const Fault& fault) {
  if (fault.kind == SimFaultKind::kUnplug) SimPowerCycle(recorder);
  EXPECT_EQ(recorder->bricked, Bricks(fault.path, fault.place, fault.effective)) << "bricked";
}

bool PageZeroErased(const SimRecorder& recorder) {
  return std::all_of(recorder.storage, recorder.storage + kStoragePageSize,
                     [](uint8_t b) { return b == 0xFF; });
}

// Storage: untouched unless erased; page 0 as read, unless its own write never landed. True when
// page 0 was lost.
bool CheckStorageAndPageZero(const SimRecorder& recorder, const CleanRun& clean,
                             const Fault& fault) {
  const bool lost =
      fault.path == UpdatePath::kStorage && PageZeroLost(fault.place, fault.effective);
  if (!HasRequest(recorder.exchanges, kStorageEraseBlock)) {
    EXPECT_TRUE(std::equal(clean.storage.begin(), clean.storage.end(), recorder.storage))
        << "storage changed although no erase was sent";
  } else if (lost) {
    EXPECT_TRUE(PageZeroErased(recorder));
  } else {
    EXPECT_EQ(PageZero(recorder), clean.pageZero) << "page 0 not written back as read";
  }
  return lost;
}

// The recorder's versions and serial number. True when an OK run left the serial number as it was.
bool CheckVersionsAndSerial(const SimRecorder& recorder, const Fault& fault) {
  const bool ok = fault.expected == Verdict::kOk;
  const bool serialOld = !ok || SerialNotRewritten(fault.place, fault.effective);
  EXPECT_EQ(SerialOf(recorder), serialOld ? kOldSerial : kNewSerial);
  if (ok) {
    EXPECT_EQ(SimFirmwareVersion(recorder), kOfferedVersion);
    EXPECT_EQ(recorder.bootLoaderVersion, kRequiredVersion) << "OK with the old boot loader";
  }
  return ok && serialOld;
}

// Runs again with no fault, from the recorder as it was left. A bricked recorder cannot be
// reached; any other ends with the whole update, page 0 as it was unless it was lost before.
void RerunAndCheckTheMend(SimRecorder* recorder, const CleanRun& clean, const Fault& fault,
                          Outcome* outcome) {
  recorder->faultAtExchange = 0;
  recorder->faultKind = SimFaultKind::kNone;
  recorder->exchanges.clear();
  recorder->absentOpens = 0;  // a restart that the run left going has ended by then
  outcome->bricked = recorder->bricked;
  if (recorder->bricked) {
    // Nothing can reach it: the program waits for a recorder that never comes, until Esc.
    const RunResult rerun = RunOnce(recorder, "\x1b");
    EXPECT_NE(rerun.output.find(kNotConnected), std::string::npos) << rerun.output;
    EXPECT_TRUE(recorder->exchanges.empty());
    EXPECT_TRUE(recorder->bricked);
    return;
  }
  const RunResult rerun = RunOnce(recorder, kKeys);
  const std::string okTail = TailOf(Verdict::kOk);
  ASSERT_GE(rerun.output.size(), okTail.size()) << rerun.output;
  const bool mended = rerun.output.substr(rerun.output.size() - okTail.size()) == okTail &&
                      SimFirmwareVersion(*recorder) == kOfferedVersion &&
                      recorder->bootLoaderVersion == kRequiredVersion &&
                      SerialOf(*recorder) == kNewSerial;
  EXPECT_TRUE(mended) << "rerun:\n" << rerun.output << "serial " << SerialOf(*recorder);
  if (fault.path == UpdatePath::kStorage) {
    if (outcome->pageZeroLost) {
      EXPECT_TRUE(PageZeroErased(*recorder)) << "a lost page 0 cannot come back";
    } else {
      EXPECT_EQ(PageZero(*recorder), clean.pageZero);
    }
  }
  outcome->mended = mended;
}

void Count(const Fault& fault, const Outcome& outcome, Tally* tally) {
  ++tally->runs;
  ++tally->verdicts[static_cast<int>(fault.expected)];
  tally->pageZeroLost += outcome.pageZeroLost;
  tally->serialKeptOld += outcome.serialKeptOld;
  if (outcome.bricked) {
    ++tally->bricked;
  } else {
    ++tally->reruns;
    tally->rerunsMended += outcome.mended && !outcome.pageZeroLost;
  }
}

void PrintTally(UpdatePath path, SimFaultKind kind, const Tally& tally) {
  std::printf(
      "fault matrix, %s path, %s: %d runs (%d faults injected): OK %d, boot loader Failed %d, "
      "firmware Failed %d, no boot loader %d; page 0 lost %d; "
      "OK with the serial not rewritten %d; bricked %d; reruns %d, mended whole %d\n",
      PathName(path), KindName(kind).c_str(), tally.runs, tally.runs, tally.verdicts[0],
      tally.verdicts[1], tally.verdicts[2], tally.verdicts[3], tally.pageZeroLost,
      tally.serialKeptOld, tally.bricked, tally.reruns, tally.rerunsMended);
}

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, EveryFaultedExchangeEndsWithItsVerdictAndARerunMendsIt) {
  const UpdatePath path = GetParam().path;
  const SimFaultKind kind = GetParam().kind;
  auto recorder = std::make_unique<SimRecorder>();
  CleanRun clean;
  ASSERT_NO_FATAL_FAILURE(RunCleanUpdate(recorder.get(), path, &clean));

  Tally tally;
  for (uint32_t exchange = 1; exchange <= clean.log.size(); ++exchange) {
    if (kind == SimFaultKind::kNoRestart && !CausesRestart(clean.log[exchange - 1])) continue;
    const Fault fault = FaultAt(clean, path, kind, exchange);
    SCOPED_TRACE(Describe(fault));
    RunResult run{};
    ASSERT_NO_FATAL_FAILURE(RunFaultedUpdate(recorder.get(), clean, fault, &run));
    ASSERT_NO_FATAL_FAILURE(CheckVerdict(fault, run, *recorder));
    CheckNothingSentAfterAStop(fault, recorder->exchanges);
    PlugInAgain(recorder.get(), fault);
    Outcome outcome;
    outcome.pageZeroLost = CheckStorageAndPageZero(*recorder, clean, fault);
    outcome.serialKeptOld = CheckVersionsAndSerial(*recorder, fault);
    ASSERT_NO_FATAL_FAILURE(RerunAndCheckTheMend(recorder.get(), clean, fault, &outcome));
    Count(fault, outcome, &tally);
  }
  PrintTally(path, kind, tally);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FaultMatrix,
    ::testing::Values(MatrixCase{UpdatePath::kStorage, SimFaultKind::kFail},
                      MatrixCase{UpdatePath::kStorage, SimFaultKind::kUnplug},
                      MatrixCase{UpdatePath::kStorage, SimFaultKind::kShort},
                      MatrixCase{UpdatePath::kStorage, SimFaultKind::kNoRestart},
                      MatrixCase{UpdatePath::kCodeMemory, SimFaultKind::kFail},
                      MatrixCase{UpdatePath::kCodeMemory, SimFaultKind::kUnplug},
                      MatrixCase{UpdatePath::kCodeMemory, SimFaultKind::kShort},
                      MatrixCase{UpdatePath::kCodeMemory, SimFaultKind::kNoRestart},
                      MatrixCase{UpdatePath::kFirmwareOnly, SimFaultKind::kFail},
                      MatrixCase{UpdatePath::kFirmwareOnly, SimFaultKind::kUnplug},
                      MatrixCase{UpdatePath::kFirmwareOnly, SimFaultKind::kShort},
                      MatrixCase{UpdatePath::kFirmwareOnly, SimFaultKind::kNoRestart}),
    [](const ::testing::TestParamInfo<MatrixCase>& testCase) {
      const char* path = testCase.param.path == UpdatePath::kStorage      ? "Storage"
                         : testCase.param.path == UpdatePath::kCodeMemory ? "CodeMemory"
                                                                          : "FirmwareOnly";
      return std::string(path) + KindName(testCase.param.kind);
    });

}  // namespace
