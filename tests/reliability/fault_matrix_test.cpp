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
#include "protocol/step_failure.h"
#include "protocol/storage.h"
#include "tests/reliability/update_places.h"
#include "tests/reliability/update_run.h"
#include "tests/support/console_texts.h"
#include "update/images.h"

namespace {

// A short reply to a request without a reply stage cannot be carried: the recorder refuses it.
SimFaultKind EffectiveKind(const SimExchange& exchange, SimFaultKind kind) {
  if (kind == SimFaultKind::kShort && exchange.op == SimExchange::kVendor &&
      exchange.direction == kDirectionOut)
    return SimFaultKind::kFail;
  return kind;
}

// The exchanges that make the recorder restart: the restart requests, and ConfirmBootLoader, after
// which it restarts by itself.
bool CausesRestart(const SimExchange& exchange) {
  return exchange.op == SimExchange::kVendor &&
         (exchange.request == kRestartRecorder || exchange.request == kConfirmBootLoader);
}

struct Tally {
  int runs = 0;
  int verdicts[4] = {};
  int pageZeroSaid = 0;
  int pageZeroLost = 0;
  int pageZeroRestored = 0;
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
  PageZeroAfterFault pageZero = {false, PageZeroContent::kAsRead};
  bool pageZeroLost = false;      // not back after the rerun: the step that lost it ended OK
  bool pageZeroRestored = false;  // the rerun wrote it back from the copy
  bool serialKeptOld = false;     // an OK run that did not rewrite the serial number
  bool bricked = false;
  bool mended = false;
};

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
         std::to_string(fault.exchange) + " (" + PhaseName(fault.place.phase) + ", page " +
         std::to_string(fault.place.page) + "), expected " + VerdictName(fault.expected);
}

// The run up to the fault is the clean one; the faulted exchange is the one named.
void RunFaultedUpdate(SimRecorder* recorder, const CleanRun& clean, const Fault& fault,
                      FakeDataFolder* data, InProcessRun* run) {
  PrepareRecorder(recorder, fault.path);
  recorder->faults.faultAtExchange = fault.exchange;
  recorder->faults.faultKind = fault.kind;
  *run = RunOnce(recorder, kKeys, SampleImages(), data);
  const std::vector<SimExchange>& log = recorder->log.exchanges;
  const SimExchange& target = clean.log[fault.exchange - 1];
  ASSERT_GE(log.size(), fault.exchange);
  ASSERT_EQ(log[fault.exchange - 1].op, target.op);
  ASSERT_EQ(log[fault.exchange - 1].request, target.request);
  ASSERT_EQ(log[fault.exchange - 1].value, target.value);
}

// The request that an exchange stands for, as the reason line names it: by its name in the command
// set and its place; a transfer by the set-up that announced it.
std::string RequestAndPlace(const SimExchange& e, Place place) {
  const uint32_t codePage = e.value / kCodePageSize;
  switch (place.phase) {
    case UpdatePhase::kBlockRead:
      return "StorageReadPages (storage pages 0 to 63)";
    case UpdatePhase::kReadBack:
      return "StorageReadPages (storage page " + std::to_string(place.page) + ")";
    case UpdatePhase::kWritePage:
      return "StorageWritePages (storage page " + std::to_string(place.page) + ")";
    default:
      break;
  }
  const std::string name = RequestName(e.request);
  if (e.request == kEraseCodePage) return name + " (code page " + std::to_string(codePage) + ")";
  if (e.request == kWriteCodeMemory) {
    return name + " (code page " + std::to_string(codePage) + ", chunk " +
           std::to_string((e.value % kCodePageSize) / kCodeChunkSize) + ")";
  }
  return name;
}

// The first step request of each path, which meets a recorder unplugged before it.
std::string FirstRequestOfTheStep(UpdatePath path) {
  return path == UpdatePath::kStorage ? "StorageReadPages (storage pages 0 to 63)"
                                      : "EraseCodePage (code page 1)";
}

// The reason line that follows a verdict other than OK, by the kind of fault and its phase: the
// request that failed first, and why; a restart that did not happen or did not end; a boot
// loader that reads as version 0.
std::string ExpectedReason(const Fault& fault, const SimExchange& target) {
  if (fault.expected == Verdict::kOk) return "";
  const std::string refused = " failed: refused by the recorder. " + kRunAgain;
  const std::string gone = " failed: the recorder is gone. " + kPlugInAndRunAgain;
  const std::string stayed =
      "vkupdate: the recorder did not restart: it stayed on the bus for 60 s. " + kRunAgain;
  const std::string notBack =
      "vkupdate: the recorder did not come back within 60 s of its restart. " + kPlugInAndRunAgain;
  const std::string request = "vkupdate: " + RequestAndPlace(target, fault.place);
  // A restart request's own result is never kept: the wait after it tells.
  const bool restartRequest = CausesRestart(target);
  switch (fault.effective) {
    case SimFaultKind::kShort:  // a version reply one byte short reads as no boot loader
      return "vkupdate: the recorder reports no boot loader (version 0). " + kRunAgain;
    case SimFaultKind::kNoRestart:
      return stayed;
    case SimFaultKind::kFail:
      return restartRequest ? stayed : request + refused;
    default:
      switch (fault.place.phase) {
        case UpdatePhase::kIdFirmware:
        case UpdatePhase::kIdBootLoader:
          return "vkupdate: GetBootLoaderVersion" + gone;
        case UpdatePhase::kIdSerial:
          return "vkupdate: " + FirstRequestOfTheStep(fault.path) + gone;
        case UpdatePhase::kReadBack:  // a page that is not compared fails only the restart after
          return PageComparedAfterRewrite(fault.place.page) ? request + gone : notBack;
        default:
          return restartRequest ? notBack : request + gone;
      }
  }
}

// What a fault leaves of page 0 on the storage path.
PageZeroAfterFault PageZeroAfterThe(const Fault& fault, const SimExchange& target) {
  if (fault.path != UpdatePath::kStorage) return {false, PageZeroContent::kAsRead};
  return PageZeroAfter(fault.place, target.op != SimExchange::kVendor, fault.effective);
}

// The verdict, byte for byte, and bounded time; no device left open.
void CheckVerdict(const Fault& fault, const InProcessRun& run, const SimRecorder& recorder,
                  const SimExchange& target) {
  EXPECT_EQ(run.exitCode, 0);
  const std::string tail = TailOf(fault.expected);
  ASSERT_GE(run.output.size(), tail.size()) << run.output;
  EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail) << run.output;
  EXPECT_EQ(run.output.find("Failed"), run.output.rfind("Failed")) << "one verdict per run";
  if (fault.expected != Verdict::kBootLoaderFailed) {
    EXPECT_EQ(run.output.find(kReplacingBootLoader + kStepFailed), std::string::npos);
  }
  EXPECT_LE(run.simulatedMs, kRunBoundMs);
  EXPECT_EQ(recorder.log.openHandles, 0);
  // Standard error: a notice for each restart wait that went long, then the reason line, and the
  // line that names the copy when page 0 did not go back.
  std::string reason = ExpectedReason(fault, target);
  if (PageZeroAfterThe(fault, target).toldNotWrittenBack)
    reason +=
        PageZeroNotWrittenLine("vkupdate", CopyPathOfTheRun(), fault.expected == Verdict::kOk);
  std::string rest = run.errors;
  int notices = 0;
  for (size_t at = rest.find(kRestartNoticeStart); at != std::string::npos && at <= 1;
       at = rest.find(kRestartNoticeStart)) {
    const std::string noticeEnd = " s more.\n";
    const size_t end = rest.find(noticeEnd, at);
    ASSERT_NE(end, std::string::npos) << run.errors;
    rest.erase(0, end + noticeEnd.size());
    ++notices;
  }
  EXPECT_EQ(rest, reason);
  EXPECT_LE(notices, 3) << "one notice per restart wait";
  if (ExpectedReason(fault, target).find("restart") != std::string::npos) {
    EXPECT_GE(notices, 1) << run.errors;
  }
}

// Nothing is sent after a failure where the procedures stop.
void CheckNothingSentAfterAStop(const Fault& fault, const std::vector<SimExchange>& log) {
  const std::vector<SimExchange> after(log.begin() + fault.exchange, log.end());
  const UpdatePhase phase = fault.place.phase;
  if (fault.expected == Verdict::kBootLoaderFailed ||
      fault.expected == Verdict::kBootLoaderNotFound) {
    EXPECT_FALSE(HasRequest(log, kFirmwareLoadDone));
    EXPECT_FALSE(HasRequest(log, kConfirmBootLoader)) << "confirmed a block that did not match";
    if (fault.path == UpdatePath::kCodeMemory && phase != UpdatePhase::kIdBootLoader) {
      for (const SimExchange& e : after) {
        EXPECT_TRUE(e.request == kEraseCodePage || e.request == kWriteCodeMemory ||
                    (phase == UpdatePhase::kCmEntry && e.request == kRestartRecorder))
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
    if (phase == UpdatePhase::kFwLoadDone) {
      EXPECT_TRUE(after.empty());
    }
  }
  if ((fault.effective == SimFaultKind::kFail || fault.effective == SimFaultKind::kNoRestart) &&
      RestartLost(fault.place)) {
    EXPECT_TRUE(after.empty()) << "sent after a restart wait that gave up";
  }
  if (phase == UpdatePhase::kBlockRead && fault.effective != SimFaultKind::kShort) {
    EXPECT_FALSE(HasRequest(log, kStorageEraseBlock)) << "erased without the whole block read";
    EXPECT_FALSE(HasRequest(log, kStorageWritePages));
  }
}

// A recorder that was unplugged is plugged in again before it is looked at.
void PlugInAgain(SimRecorder* recorder, const Fault& fault) {
  if (fault.kind == SimFaultKind::kUnplug) SimPowerCycle(recorder);
  EXPECT_EQ(recorder->presence.bricked, Bricks(fault.path, fault.place, fault.effective))
      << "bricked";
}

// Storage: untouched unless erased; page 0 as the fault left it.
PageZeroAfterFault CheckStorageAndPageZero(const SimRecorder& recorder, const CleanRun& clean,
                                           const Fault& fault, const SimExchange& target) {
  const PageZeroAfterFault pageZero = PageZeroAfterThe(fault, target);
  CheckStorage(recorder, clean, pageZero.content);
  return pageZero;
}

// The recorder's versions and serial number. True when an OK run left the serial number as it was.
bool CheckVersionsAndSerial(const SimRecorder& recorder, const Fault& fault) {
  const bool ok = fault.expected == Verdict::kOk;
  const bool serialOld = !ok || SerialNotRewritten(fault.place, fault.effective);
  EXPECT_EQ(SerialOf(recorder), serialOld ? kOldSerial : kNewSerial);
  if (ok) {
    EXPECT_EQ(SimFirmwareVersion(recorder), kOfferedVersion);
    EXPECT_EQ(recorder.device.bootLoaderVersion, kRequiredVersion) << "OK with the old boot loader";
  }
  return ok && serialOld;
}

// Runs again with no fault, from the recorder as it was left and with the data folder that the
// faulted run left. A bricked recorder cannot be reached; any other ends with the whole update.
// Page 0 is as it was, written back from the copy where the faulted run lost it, unless the step
// that lost it ended OK: the recorder is not written that way again.
void RerunAndCheckTheMend(SimRecorder* recorder, const CleanRun& clean, const Fault& fault,
                          FakeDataFolder* data, Outcome* outcome) {
  recorder->faults.faultAtExchange = 0;
  recorder->faults.faultKind = SimFaultKind::kNone;
  recorder->log.exchanges.clear();
  recorder->presence.absentPolls = 0;  // a restart that the run left going has ended by then
  outcome->bricked = recorder->presence.bricked;
  if (recorder->presence.bricked) {
    // Nothing can reach it: the program waits for a recorder that never comes, until Esc.
    const InProcessRun rerun = RunOnce(recorder, "\x1b");
    EXPECT_NE(rerun.output.find(kNotConnected), std::string::npos) << rerun.output;
    EXPECT_TRUE(recorder->log.exchanges.empty());
    EXPECT_TRUE(recorder->presence.bricked);
    return;
  }
  const InProcessRun rerun = RunOnce(recorder, kKeys, SampleImages(), data);
  const std::string okTail = TailOf(Verdict::kOk);
  ASSERT_GE(rerun.output.size(), okTail.size()) << rerun.output;
  const bool mended = rerun.output.substr(rerun.output.size() - okTail.size()) == okTail &&
                      SimFirmwareVersion(*recorder) == kOfferedVersion &&
                      recorder->device.bootLoaderVersion == kRequiredVersion &&
                      SerialOf(*recorder) == kNewSerial;
  EXPECT_TRUE(mended) << "rerun:\n" << rerun.output << "serial " << SerialOf(*recorder);
  const bool lostWithTheStep =
      outcome->pageZero.content != PageZeroContent::kAsRead && fault.expected == Verdict::kOk;
  if (fault.path == UpdatePath::kStorage) {
    if (lostWithTheStep) {
      EXPECT_NE(PageZero(*recorder), clean.pageZero) << "page 0 came back on its own";
    } else {
      EXPECT_EQ(PageZero(*recorder), clean.pageZero);
    }
  }
  const bool restored = outcome->pageZero.content != PageZeroContent::kAsRead && !lostWithTheStep;
  EXPECT_EQ(rerun.errors.find("was written back from") != std::string::npos, restored)
      << rerun.errors;
  outcome->pageZeroLost = lostWithTheStep;
  outcome->pageZeroRestored = restored;
  outcome->mended = mended;
}

void Count(const Fault& fault, const Outcome& outcome, Tally* tally) {
  ++tally->runs;
  ++tally->verdicts[static_cast<int>(fault.expected)];
  tally->pageZeroSaid += outcome.pageZero.toldNotWrittenBack;
  tally->pageZeroLost += outcome.pageZeroLost;
  tally->pageZeroRestored += outcome.pageZeroRestored;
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
      "firmware Failed %d, no boot loader %d; page 0 not written back, said with its copy named "
      "%d (written back from the copy by the rerun %d, lost with a step that ended OK %d); "
      "OK with the serial not rewritten %d; bricked %d; reruns %d, mended whole %d\n",
      PathName(path), KindName(kind).c_str(), tally.runs, tally.runs, tally.verdicts[0],
      tally.verdicts[1], tally.verdicts[2], tally.verdicts[3], tally.pageZeroSaid,
      tally.pageZeroRestored, tally.pageZeroLost, tally.serialKeptOld, tally.bricked, tally.reruns,
      tally.rerunsMended);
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
    InProcessRun run{};
    FakeDataFolder data;
    ASSERT_NO_FATAL_FAILURE(RunFaultedUpdate(recorder.get(), clean, fault, &data, &run));
    ASSERT_NO_FATAL_FAILURE(CheckVerdict(fault, run, *recorder, clean.log[exchange - 1]));
    CheckNothingSentAfterAStop(fault, recorder->log.exchanges);
    PlugInAgain(recorder.get(), fault);
    Outcome outcome;
    outcome.pageZero = CheckStorageAndPageZero(*recorder, clean, fault, clean.log[exchange - 1]);
    outcome.serialKeptOld = CheckVersionsAndSerial(*recorder, fault);
    ASSERT_NO_FATAL_FAILURE(RerunAndCheckTheMend(recorder.get(), clean, fault, &data, &outcome));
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
