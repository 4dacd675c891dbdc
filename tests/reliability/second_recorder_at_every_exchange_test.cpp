// A second recorder plugged in during a whole update, right after each of its exchanges, on each
// of the three boot-loader paths, at a slot that sorts before the first recorder's and at one that
// sorts after it. From then on every search finds two recorders and sends nothing: the second
// receives nothing at all, the first nothing more, and the run ends as a failure of the next
// exchange would leave it. With the second unplugged, a run with the first alone mends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/reliability/update_places.h"
#include "tests/reliability/update_run.h"

namespace {

constexpr int kFirstSlot = 3;

struct SweepCase {
  UpdatePath path;
  int secondSlot;
};

std::string CaseName(const SweepCase& c) {
  const char* path = c.path == UpdatePath::kStorage      ? "Storage"
                     : c.path == UpdatePath::kCodeMemory ? "CodeMemory"
                                                         : "FirmwareOnly";
  return std::string(path) + (c.secondSlot < kFirstSlot ? "SecondSortsFirst" : "SecondSortsLast");
}

void PrepareAtSlot(SimRecorder* recorder, UpdatePath path) {
  PrepareRecorder(recorder, path);
  recorder->bus.slots[recorder->bus.recorderSlot] = SimSlot::kEmpty;
  recorder->bus.recorderSlot = kFirstSlot;
  recorder->bus.slots[kFirstSlot] = SimSlot::kRecorder;
}

// The verdict when nothing after exchange `arrival` reaches the recorder: as if it had been
// unplugged at the next one. After the last exchange nothing more was to be sent.
Verdict ExpectedAfter(const CleanRun& clean, UpdatePath path, uint32_t arrival) {
  if (arrival == clean.log.size()) return Verdict::kOk;
  return Expected(path, clean.places[arrival], SimFaultKind::kUnplug);
}

// Nothing reaches the recorder from the next exchange on, as if it were unplugged there; it keeps
// its power.
PageZeroContent PageZeroAfterArrival(const CleanRun& clean, UpdatePath path, uint32_t arrival) {
  if (path != UpdatePath::kStorage || arrival == clean.log.size()) return PageZeroContent::kAsRead;
  return PageZeroAfter(clean.places[arrival], clean.log[arrival].op != SimExchange::kVendor,
                       SimFaultKind::kUnplug)
      .content;
}

// The first recorder took exactly the clean run's first exchanges, the second none.
void CheckNothingReachedEitherAfterTheArrival(const SimRecorder& first, const CleanRun& clean,
                                              uint32_t arrival) {
  ASSERT_TRUE(first.bus.second->presence.plugged) << "the second recorder never arrived";
  EXPECT_TRUE(first.bus.second->log.exchanges.empty()) << "the second recorder received a request";
  ASSERT_EQ(first.log.exchanges.size(), arrival) << "sent to the first beside a second";
  for (uint32_t i = 0; i < arrival; ++i) {
    EXPECT_EQ(first.log.exchanges[i].op, clean.log[i].op) << "exchange " << i + 1;
    EXPECT_EQ(first.log.exchanges[i].request, clean.log[i].request) << "exchange " << i + 1;
    EXPECT_EQ(first.log.exchanges[i].value, clean.log[i].value) << "exchange " << i + 1;
  }
}

void CheckVerdict(Verdict expected, const InProcessRun& run, const SimRecorder& first) {
  EXPECT_EQ(run.exitCode, 0);
  const std::string tail = TailOf(expected);
  ASSERT_GE(run.output.size(), tail.size()) << run.output;
  EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail) << run.output;
  EXPECT_EQ(run.output.find("Failed"), run.output.rfind("Failed")) << "one verdict per run";
  EXPECT_LE(run.simulatedMs, kRunBoundMs);
  EXPECT_EQ(first.log.openHandles, 0);
  EXPECT_FALSE(first.presence.bricked) << "the first recorder never lost power";
  if (expected == Verdict::kOk) {
    EXPECT_EQ(first.device.bootLoaderVersion, kRequiredVersion);
    // A second that arrives before the restart after the load keeps the recorder in its boot
    // loader; the firmware is whole and acknowledged, and starts when the recorder next powers up.
    auto powered = std::make_unique<SimRecorder>(first);
    if (SimFirmwareVersion(first) != kOfferedVersion) SimPowerCycle(powered.get());
    EXPECT_EQ(SimFirmwareVersion(*powered), kOfferedVersion);
  }
}

// The second recorder unplugged, the first alone: the whole update, and page 0 as it was, written
// back from the copy that the run kept where that run lost it.
bool RerunAlone(SimRecorder* first, const CleanRun& clean, FakeDataFolder* data) {
  first->bus.slots[first->bus.secondSlot] = SimSlot::kEmpty;
  first->bus.second.reset();
  first->log.exchanges.clear();
  first->presence.absentPolls = 0;  // a restart that the run left going has ended by then
  const InProcessRun rerun = RunOnce(first, kKeys, SampleImages(), data);
  const std::string okTail = TailOf(Verdict::kOk);
  const bool mended = rerun.output.size() >= okTail.size() &&
                      rerun.output.substr(rerun.output.size() - okTail.size()) == okTail &&
                      SimFirmwareVersion(*first) == kOfferedVersion &&
                      first->device.bootLoaderVersion == kRequiredVersion &&
                      SerialOf(*first) == kNewSerial;
  EXPECT_TRUE(mended) << "rerun:\n" << rerun.output << "serial " << SerialOf(*first);
  EXPECT_EQ(PageZero(*first), clean.pageZero);
  return mended;
}

class SecondRecorderSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SecondRecorderSweep, ASecondRecorderArrivingAfterAnyExchangeReceivesNothing) {
  const SweepCase& c = GetParam();
  const auto started = std::chrono::steady_clock::now();
  auto first = std::make_unique<SimRecorder>();
  CleanRun clean;
  PrepareAtSlot(first.get(), c.path);
  ASSERT_NO_FATAL_FAILURE(RunCleanUpdate(first.get(), c.path, &clean));

  int verdicts[4] = {};
  int pageZeroRestored = 0;
  int mended = 0;
  for (uint32_t arrival = 1; arrival <= clean.log.size(); ++arrival) {
    const Verdict expected = ExpectedAfter(clean, c.path, arrival);
    SCOPED_TRACE(CaseName(c) + ", second recorder after exchange " + std::to_string(arrival) +
                 " (" + PhaseName(clean.places[arrival - 1].phase) + "), expected " +
                 VerdictName(expected));
    PrepareAtSlot(first.get(), c.path);
    AddSimSecondRecorder(first.get(), c.secondSlot, arrival);
    FakeDataFolder data;
    const InProcessRun run = RunOnce(first.get(), kKeys, SampleImages(), &data);
    ASSERT_NO_FATAL_FAILURE(CheckNothingReachedEitherAfterTheArrival(*first, clean, arrival));
    ASSERT_NO_FATAL_FAILURE(CheckVerdict(expected, run, *first));
    if (expected != Verdict::kOk) {
      EXPECT_NE(run.errors.find("more than one recorder is connected"), std::string::npos)
          << run.errors;
    }
    const PageZeroContent pageZero = PageZeroAfterArrival(clean, c.path, arrival);
    CheckStorage(*first, clean, pageZero);
    ++verdicts[static_cast<int>(expected)];
    pageZeroRestored += pageZero != PageZeroContent::kAsRead;
    mended += RerunAlone(first.get(), clean, &data);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "second-recorder sweep, %s: %zu runs, each with a rerun: OK %d, boot loader Failed %d, "
      "firmware Failed %d, no boot loader %d; page 0 written back from the copy by the rerun %d; "
      "mended whole %d; %.2f s\n",
      CaseName(c).c_str(), clean.log.size(), verdicts[0], verdicts[1], verdicts[2], verdicts[3],
      pageZeroRestored, mended, seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SecondRecorderSweep,
    ::testing::Values(SweepCase{UpdatePath::kStorage, 1}, SweepCase{UpdatePath::kStorage, 6},
                      SweepCase{UpdatePath::kCodeMemory, 1}, SweepCase{UpdatePath::kCodeMemory, 6},
                      SweepCase{UpdatePath::kFirmwareOnly, 1},
                      SweepCase{UpdatePath::kFirmwareOnly, 6}),
    [](const ::testing::TestParamInfo<SweepCase>& testCase) { return CaseName(testCase.param); });

}  // namespace
