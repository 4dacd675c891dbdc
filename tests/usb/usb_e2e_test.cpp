// vkupdate over libusb, end to end: the program runs in a pseudo-terminal under umockdev's preload
// and reaches an emulated recorder through the real libusb code path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/driver_link.h"
#include "link/libusb_steps.h"
#include "platform/linux/linux_host.h"
#include "protocol/command_set.h"
#include "sim/recorder.h"
#include "tests/usb/bus_run.h"
#include "tests/usb/emulated_bus.h"

namespace {

const char kBanner[] = "Vorla Kesh Firmware Updater version 1.3\n\n";

std::string Identification(const char* bootLoader, const char* firmware, const char* serial) {
  return std::string(kBanner) + "Device is connected.\n" +
         "Current Boot Loader version: " + bootLoader + "\n" +
         "Current firmware version: " + firmware + "\n" + "Serial number: " + serial + "\n";
}

const char kOffer[] = "Press 'Y' to load firmware version 1.5 or other key to exit.\n";
const char kWarning[] =
    "\r\nWARNING: Loading firmware will erase ALL data on this recorder.\r\n"
    "Press 'L' to confirm load or other key to exit.\n";
const char kNotConnected[] =
    "Device is not connected.\nConnect device to continue or press Esc to exit.\n";

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostServices(&LinuxHostServices());
    recorder_ = std::make_unique<SimRecorder>();
    ResetSimRecorder(recorder_.get());
    SetActiveSimRecorder(recorder_.get());
    ASSERT_TRUE(StartEmulatedBus(&bus_, recorder_.get()));
  }
  void TearDown() override { StopEmulatedBus(&bus_); }

  RunResult Run(const std::vector<RunStep>& steps, const RunOptions& options = RunOptions()) {
    RunResult result = RunOnBus(&bus_, VKUPDATE_PROGRAM, steps, options);
    EXPECT_EQ(result.failure, "") << "output so far:\n" << result.output;
    return result;
  }

  // Exchanges that reached the recorder, per vendor request code.
  std::map<int, int> RequestCounts() const {
    std::map<int, int> counts;
    for (const SimExchange& exchange : recorder_->exchanges)
      if (exchange.op == SimExchange::kVendor) counts[exchange.request]++;
    return counts;
  }
  std::vector<uint32_t> BulkSizes(SimExchange::Op op) const {
    std::vector<uint32_t> sizes;
    for (const SimExchange& exchange : recorder_->exchanges)
      if (exchange.op == op) sizes.push_back(exchange.done);
    return sizes;
  }

  std::unique_ptr<SimRecorder> recorder_;
  EmulatedBus bus_;
};

TEST_F(UsbTest, IdentifiesTheRecorderAndLeavesItUntouched) {
  BusDevice* device = PlugDevice(&bus_, kProductId, 1, true, true);
  ASSERT_NE(device, nullptr);
  const RunResult run = Run({{kOffer, "n", nullptr}});
  EXPECT_EQ(run.output, Identification("1.0", "1.3", "ABCDE12345") + kOffer);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exitCode, 0);
  const std::map<int, int> expected = {
      {kGetFirmwareVersion, 1}, {kGetBootLoaderVersion, 1}, {kGetSerialNumber, 1}};
  EXPECT_EQ(RequestCounts(), expected);
  // No interface was claimed without a bulk transfer.
  EXPECT_EQ(device->claims.load(), 0);
  EXPECT_TRUE(device->unknownRequests.empty());
}

}  // namespace
