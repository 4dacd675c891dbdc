// The waits of vkupdate over libusb sleep between presence tests in every state of the bus: each
// presence test opens the first device of the vendor, so the opens that a device counts over a
// stretch without any change of the bus are the wait's passes. A wait that did not sleep (an event
// of libusb left untaken, or one that its own opens and closes raised) makes hundreds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/driver_link.h"
#include "platform/linux/linux_host.h"
#include "sim/recorder.h"
#include "sim/sim_run.h"
#include "tests/support/console_texts.h"
#include "tests/usb/bus_run.h"
#include "tests/usb/emulated_bus.h"

namespace {

constexpr useconds_t kSettleUs = 300000;  // from the start of a wait to the start of the stretch
constexpr useconds_t kStretchUs = 1000000;
// A sleeping wait wakes a few times a second at most; a busy one makes hundreds of passes.
constexpr int kMostPassesInStretch = 20;

enum class WaitKind {
  kConnectionBesideOtherDevice,  // nothing to connect to, another device of the vendor present
  kRestartRecorderStays,         // the restart does not happen: the recorder never leaves
  kRestartAwayBesideOtherDevice  // the recorder is away, another device of the vendor present
};

struct QuietWaitCase {
  const char* name;
  WaitKind kind;
};

void PrintTo(const QuietWaitCase& c, std::ostream* os) {
  *os << c.name;
}

class QuietWaitTest : public ::testing::TestWithParam<QuietWaitCase> {
 protected:
  void SetUp() override {
    recorder_ = std::make_unique<SimRecorder>();
    ResetSimRecorder(recorder_.get());
    recorder_->device.bootLoaderVersion = 0x0201;  // firmware only: its entry restarts the recorder
    ASSERT_TRUE(WireSimRun(&run_, {.recorder = recorder_.get(),
                                   .host = &LinuxHostServices(),
                                   .readImages = LinuxReadElfResource,
                                   .programPath = VKUPDATE_PROGRAM}));
    ASSERT_TRUE(StartEmulatedBus(&bus_, recorder_.get()));
  }
  void TearDown() override { StopEmulatedBus(&bus_); }

  // The opens of device over the stretch, which starts a little after the wait has.
  static int PassesOver(const BusDevice* device) {
    usleep(kSettleUs);
    const int before = device->opens.load();
    usleep(kStretchUs);
    return device->opens.load() - before;
  }

  std::unique_ptr<SimRecorder> recorder_;
  SimRun run_;  // the test's run against the model; it ends before the recorder does
  EmulatedBus bus_;
};

TEST_P(QuietWaitTest, SleepsBetweenPresenceTests) {
  const QuietWaitCase& c = GetParam();
  int passes = -1;
  BusRun run;
  const std::string updated = kBanner + Identification("2.1", "1.3", "ABCDE12345") + kOffer +
                              kWarning + kLoadPrompt + kReplacingFirmware;
  switch (c.kind) {
    case WaitKind::kConnectionBesideOtherDevice: {
      const BusDevice* other = PlugDevice(&bus_, kBusOtherProductId, 1, false, true);
      ASSERT_NE(other, nullptr);
      run = RunOnBus(
          &bus_, VKUPDATE_PROGRAM,
          {{kNotConnected, "", [&] { passes = PassesOver(other); }}, {"", "\x1b", nullptr}});
      EXPECT_EQ(run.output, kBanner + kNotConnected);
      EXPECT_EQ(other->transfers.load(), 0);
      break;
    }
    case WaitKind::kRestartRecorderStays: {
      recorder_->faults.noRestartAt = 1;
      BusDevice* device = PlugDevice(&bus_, kProductId, 1, true, true);
      ASSERT_NE(device, nullptr);
      // Once counted, the recorder is unplugged and plugged in again, so the run need not wait
      // out the restart's minute.
      run = RunOnBus(&bus_, VKUPDATE_PROGRAM,
                     {{kOffer, "y", nullptr},
                      {kLoadPrompt, "l", nullptr},
                      {kReplacingFirmware, "",
                       [&] {
                         passes = PassesOver(device);
                         ReplugDevice(&bus_, device);
                       }},
                      {kPressAnyKey, " ", nullptr}});
      EXPECT_EQ(run.output.substr(0, updated.size()), updated);
      EXPECT_EQ(bus_.restarts.load(), 0) << "the recorder restarted after all";
      break;
    }
    case WaitKind::kRestartAwayBesideOtherDevice: {
      const BusDevice* other = PlugDevice(&bus_, kBusOtherProductId, 1, false, true);
      ASSERT_NE(other, nullptr);
      ASSERT_NE(PlugDevice(&bus_, kProductId, 2, true, true), nullptr);
      RunOptions options;
      options.whileFirstRestart = [&] { passes = PassesOver(other); };
      run = RunOnBus(
          &bus_, VKUPDATE_PROGRAM,
          {{kOffer, "y", nullptr}, {kLoadPrompt, "l", nullptr}, {kPressAnyKey, " ", nullptr}},
          options);
      EXPECT_EQ(run.output, updated + kStepOk + kPressAnyKey);
      EXPECT_EQ(run.errors, "");
      EXPECT_EQ(other->transfers.load(), 0);
      break;
    }
  }
  EXPECT_EQ(run.failure, "") << "output so far:\n" << run.output;
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_GE(passes, 0) << "the wait was never reached";
  EXPECT_GT(passes, 0) << "the wait stopped testing for the recorder";
  EXPECT_LE(passes, kMostPassesInStretch);
  std::printf("%s: %d presence tests in %.1f s\n", c.name, passes, kStretchUs / 1e6);
}

INSTANTIATE_TEST_SUITE_P(Usb, QuietWaitTest,
                         ::testing::Values(QuietWaitCase{"ConnectionBesideOtherDevice",
                                                         WaitKind::kConnectionBesideOtherDevice},
                                           QuietWaitCase{"RestartRecorderStays",
                                                         WaitKind::kRestartRecorderStays},
                                           QuietWaitCase{"RestartAwayBesideOtherDevice",
                                                         WaitKind::kRestartAwayBesideOtherDevice}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
