// vkupdate over libusb, end to end: the program runs in a pseudo-terminal under umockdev's preload
// and reaches an emulated recorder through the real libusb code path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/session.h"
#include "link/driver_link.h"
#include "link/libusb_steps.h"
#include "platform/linux/linux_host.h"
#include "protocol/command_set.h"
#include "sim/recorder.h"
#include "sim/sim_run.h"
#include "tests/support/console_texts.h"
#include "tests/usb/bus_run.h"
#include "tests/usb/emulated_bus.h"

namespace {

// The banner and the identification lines of a recorder found at once.
std::string Identified(const std::string& bootLoader, const std::string& firmware,
                       const std::string& serial) {
  return kBanner + Identification(bootLoader, firmware, serial);
}

// The hint for a recorder that may not be opened, as vkupdate writes it on standard error.
const std::string kAccessDeniedLine =
    "vkupdate: the recorder is connected but access to it was denied; install the udev rule "
    "60-vkupdate.rules (see vkupdate(1)) and plug the recorder in again.\n";

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = std::make_unique<SimRecorder>();
    ResetSimRecorder(recorder_.get());
    // The model confirms only the storage boot loader that the program's own images give.
    ASSERT_TRUE(WireSimRun(&run_, {.recorder = recorder_.get(),
                                   .host = &LinuxHostServices(),
                                   .readImages = LinuxReadElfResource,
                                   .programPath = VKUPDATE_PROGRAM}));
    ASSERT_TRUE(StartEmulatedBus(&bus_, recorder_.get()));
  }
  void TearDown() override { StopEmulatedBus(&bus_); }

  BusRun Run(const std::vector<Cue>& cues, const RunOptions& options = RunOptions()) {
    BusRun result = RunOnBus(&bus_, VKUPDATE_PROGRAM, cues, options);
    EXPECT_EQ(result.failure, "") << "output so far:\n" << result.output;
    return result;
  }

  // Exchanges that reached the recorder, per vendor request code.
  std::map<int, int> RequestCounts() const {
    std::map<int, int> counts;
    for (const SimExchange& exchange : recorder_->log.exchanges)
      if (exchange.op == SimExchange::kVendor) counts[exchange.request]++;
    return counts;
  }
  std::vector<uint32_t> BulkSizes(SimExchange::Op op) const {
    std::vector<uint32_t> sizes;
    for (const SimExchange& exchange : recorder_->log.exchanges)
      if (exchange.op == op) sizes.push_back(exchange.done);
    return sizes;
  }

  std::unique_ptr<SimRecorder> recorder_;
  SimRun run_;  // the test's run against the model; it ends before the recorder does
  EmulatedBus bus_;
};

// libusb's own trace, switched on by the user for support, goes to standard error only.
struct TraceCase {
  const char* name;
  std::vector<std::string> environment;
  bool traced;
};

void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class IdentificationTest : public UsbTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(IdentificationTest, IdentifiesTheRecorderAndLeavesItUntouched) {
  BusDevice* device = PlugDevice(&bus_, kProductId, 1, true, true);
  ASSERT_NE(device, nullptr);
  RunOptions options;
  options.environment = GetParam().environment;
  const BusRun run = Run({{kOffer, "n", nullptr}}, options);
  EXPECT_EQ(run.output, Identified("1.0", "1.3", "ABCDE12345") + kOffer);
  EXPECT_EQ(run.exitCode, 0);
  if (GetParam().traced) {
    EXPECT_NE(run.errors.find("libusb: debug"), std::string::npos) << run.errors;
  } else {
    EXPECT_EQ(run.errors, "");
  }
  const std::map<int, int> expected = {
      {kGetFirmwareVersion, 1}, {kGetBootLoaderVersion, 1}, {kGetSerialNumber, 1}};
  EXPECT_EQ(RequestCounts(), expected);
  // Vendor requests need no interface; libusb made no call the emulated device does not know.
  EXPECT_EQ(device->claims.load(), 0);
  EXPECT_TRUE(device->unknownRequests.empty());
}

INSTANTIATE_TEST_SUITE_P(Usb, IdentificationTest,
                         ::testing::Values(TraceCase{"Plain", {}, false},
                                           TraceCase{"LibusbTrace", {"LIBUSB_DEBUG=4"}, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The command line: --help and --version print on standard output, any other argument is named on
// standard error; each ends the program at once, the recorder on the bus never opened.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string outputStart;  // what standard output begins with
  std::string errors;
  int exitCode;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineTest : public UsbTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, EndsAtOnceWithoutOpeningTheRecorder) {
  const CommandLineCase& c = GetParam();
  BusDevice* device = PlugDevice(&bus_, kProductId, 1, true, true);
  ASSERT_NE(device, nullptr);
  RunOptions options;
  options.args = c.args;
  const BusRun run = Run({}, options);
  EXPECT_EQ(run.output.substr(0, c.outputStart.size()), c.outputStart) << run.output;
  EXPECT_EQ(run.output.find(kBanner), std::string::npos) << "the updater ran";
  EXPECT_EQ(run.errors, c.errors);
  EXPECT_EQ(run.exitCode, c.exitCode);
  EXPECT_EQ(device->opens.load(), 0);
  EXPECT_TRUE(recorder_->log.exchanges.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Usb, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, "Usage: vkupdate [--help | --version]\n", "", 0},
        CommandLineCase{"Version", {"--version"}, "vkupdate 1.3\n", "", 0},
        CommandLineCase{"FirstOptionDecides", {"--version", "--help"}, "vkupdate 1.3\n", "", 0},
        CommandLineCase{"ShortHelpIsUnknown",
                        {"-h"},
                        "",
                        "vkupdate: unrecognized argument '-h'; try 'vkupdate --help'.\n",
                        2},
        CommandLineCase{"AnyOtherArgument",
                        {"--version", "foo"},
                        "",
                        "vkupdate: unrecognized argument 'foo'; try 'vkupdate --help'.\n",
                        2}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A whole update through libusb, by each boot-loader method, with exactly the exchanges that the
// updater sends for it.
struct UpdateCase {
  const char* name;
  uint16_t bootLoader;
  const char* bootLoaderText;
  std::map<int, int> requests;
  std::vector<uint32_t> bulkReads;
  std::vector<uint32_t> bulkWrites;
  int restarts;
};

std::vector<uint32_t> Repeat(std::vector<uint32_t> sizes, uint32_t size, int times) {
  sizes.insert(sizes.end(), static_cast<size_t>(times), size);
  return sizes;
}

// What every update sends for the firmware itself: EnterBootLoader, 21 pages, the load
// acknowledgement, the restart after it, PostUpdateRequest, the new serial and the last restart.
std::map<int, int> FirmwareRequests(std::map<int, int> requests) {
  const std::map<int, int> firmware = {
      {kGetFirmwareVersion, 1}, {kGetBootLoaderVersion, 1}, {kGetSerialNumber, 1},
      {kEraseCodePage, 22},     {kWriteCodeMemory, 168},    {kRestartRecorder, 3},
      {kFirmwareLoadDone, 1},   {kPostUpdateRequest, 1},    {kSetSerialNumber, 1}};
  for (const auto& [code, count] : firmware) requests[code] += count;
  return requests;
}

void PrintTo(const UpdateCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateTest : public UsbTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateTest, EndsWithTheRecorderAtTheNewVersions) {
  const UpdateCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  BusDevice* first = PlugDevice(&bus_, kProductId, 1, true, true);
  ASSERT_NE(first, nullptr);
  const int firstAddress = first->address;
  const std::string upgrade = BootLoaderPrompt(c.bootLoaderText, "2.1");
  const BusRun run = Run({{kOffer, "y", nullptr},
                          {kLoadPrompt, "l", nullptr},
                          {upgrade, "y", nullptr},
                          {kPressAnyKey, " ", nullptr}});
  EXPECT_EQ(run.output, Identified(c.bootLoaderText, "1.3", "ABCDE12345") + kOffer + kWarning +
                            kLoadPrompt + kUpgradeNeeded + upgrade + kReplacingBootLoader +
                            kStepOk + kReplacingFirmware + kStepOk + kPressAnyKey);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exitCode, 0);

  EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0201);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
  char serial[22];
  SimSerialText(*recorder_, serial);
  EXPECT_STREQ(serial, "ABCDEW12345");

  EXPECT_EQ(RequestCounts(), c.requests);
  EXPECT_EQ(BulkSizes(SimExchange::kBulkRead), c.bulkReads);
  EXPECT_EQ(BulkSizes(SimExchange::kBulkWrite), c.bulkWrites);
  for (const SimExchange& exchange : recorder_->log.exchanges) {
    EXPECT_TRUE(exchange.ok) << "request " << int(exchange.request) << " op " << exchange.op;
  }
  // Each restart took the recorder off the bus; it came back at a new address every time (the
  // program does not wait for the last one).
  EXPECT_EQ(bus_.restarts.load(), c.restarts);
  std::vector<int> addresses;
  for (const auto& device : bus_.devices) addresses.push_back(device->address);
  ASSERT_GE(addresses.size(), static_cast<size_t>(c.restarts));
  EXPECT_EQ(addresses.front(), firstAddress);
  for (size_t i = 1; i < addresses.size(); ++i) EXPECT_GT(addresses[i], addresses[i - 1]);
  for (const auto& device : bus_.devices) EXPECT_TRUE(device->unknownRequests.empty());
  // Bulk transfers claimed interface 0 and gave it back.
  int claims = 0;
  int releases = 0;
  for (const auto& device : bus_.devices) {
    claims += device->claims.load();
    releases += device->releases.load();
  }
  EXPECT_EQ(claims, static_cast<int>(c.bulkReads.size() + c.bulkWrites.size()));
  EXPECT_EQ(releases, claims);
  // The data folder under XDG_STATE_HOME: the block as read before its erase (storage method
  // only), and one line of the record.
  std::vector<std::string> copies;
  for (const auto& [name, content] : run.dataFiles) {
    if (name == "journal.jsonl") continue;
    copies.push_back(name);
    EXPECT_EQ(content.size(), kStorageBlockSize);
  }
  EXPECT_EQ(copies.size(), c.bootLoader < 0x0200 ? 1u : 0u);
  ASSERT_EQ(run.dataFiles.count("journal.jsonl"), 1u);
  const std::string& record = run.dataFiles.at("journal.jsonl");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1);
  EXPECT_NE(record.find("\"program\":\"vkupdate\""), std::string::npos) << record;
  std::printf("whole update, %s method: %.2f s, of which %d restarts off the bus %.2f s\n", c.name,
              run.seconds, c.restarts, c.restarts * RunOptions().offBusMs / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Usb, UpdateTest,
    ::testing::Values(
        // Below 2.0: block 0 of storage is rewritten, read back and confirmed; the recorder
        // restarts by itself after the confirmation.
        UpdateCase{"Storage", 0x0100, "1.0",
                   FirmwareRequests({{kStorageReadPages, 64},
                                     {kStorageEraseBlock, 1},
                                     {kStorageGetStatus, 1},
                                     {kStorageWritePages, 64},
                                     {kConfirmBootLoader, 1}}),
                   Repeat(Repeat(Repeat({}, 16384, 8), 4096, 1), 2112, 63), Repeat({}, 2112, 64),
                   4},
        // From 2.0 on: the boot loader is programmed into code memory like the firmware.
        UpdateCase{"CodeMemory",
                   0x0200,
                   "2.0",
                   FirmwareRequests(
                       {{kEraseCodePage, 22}, {kWriteCodeMemory, 168}, {kRestartRecorder, 2}}),
                   {},
                   {},
                   5}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Another device of the recorder's vendor on an earlier port is slot 0: the search opens it,
// finds other ids, and every operation goes to the recorder at slot 1, whatever order the
// devices arrived in.
class SlotOrderTest : public UsbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlotOrderTest, OtherDeviceOfTheVendorAtSlotZeroIsPassedOver) {
  const bool recorderFirst = GetParam();
  BusDevice* other = nullptr;
  BusDevice* device = nullptr;
  if (recorderFirst) {
    device = PlugDevice(&bus_, kProductId, 2, true, true);
    other = PlugDevice(&bus_, kBusOtherProductId, 1, false, true);
  } else {
    other = PlugDevice(&bus_, kBusOtherProductId, 1, false, true);
    device = PlugDevice(&bus_, kProductId, 2, true, true);
  }
  ASSERT_NE(other, nullptr);
  ASSERT_NE(device, nullptr);
  const BusRun run = Run({{kOffer, "n", nullptr}});
  EXPECT_EQ(run.output, Identified("1.0", "1.3", "ABCDE12345") + kOffer);
  EXPECT_EQ(run.errors, "");
  // Slot 0 was opened by every search before the recorder's, and never sent anything.
  EXPECT_GE(other->opens.load(), device->opens.load());
  EXPECT_EQ(other->transfers.load(), 0);
  EXPECT_EQ(device->transfers.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(Usb, SlotOrderTest, ::testing::Bool(), [](const auto& testCase) {
  return std::string(testCase.param ? "RecorderPluggedFirst" : "OtherPluggedFirst");
});

// A device node that refuses to open for lack of permission: the updater waits as for an absent
// recorder, and tells the user once, on standard error, when that device is the recorder.
struct AccessCase {
  const char* name;
  bool plugged;
  uint16_t productId;
  bool accessible;
  bool hint;
};

void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << c.name;
}

class AccessTest : public UsbTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTest, HintsOnceOnStandardErrorWhenTheRecorderIsDenied) {
  const AccessCase& c = GetParam();
  if (c.plugged) {
    ASSERT_NE(PlugDevice(&bus_, c.productId, 1, c.productId == kProductId, c.accessible), nullptr);
  }
  // A while of polling first: the hint must not repeat.
  const BusRun run = Run({{kNotConnected, "", [] { usleep(300000); }}, {"", "\x1b", nullptr}});
  EXPECT_EQ(run.output, kBanner + kNotConnected);
  EXPECT_EQ(run.errors, c.hint ? kAccessDeniedLine : "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(recorder_->log.exchanges.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Usb, AccessTest,
    ::testing::Values(AccessCase{"NothingPlugged", false, kProductId, true, false},
                      AccessCase{"RecorderDenied", true, kProductId, false, true},
                      AccessCase{"OtherProductDenied", true, kBusOtherProductId, false, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Once the rule is in place and the recorder is plugged in again, the run goes on as usual.
TEST_F(UsbTest, AfterDeniedAccessTheRepluggedRecorderIsIdentified) {
  BusDevice* denied = PlugDevice(&bus_, kProductId, 1, true, false);
  ASSERT_NE(denied, nullptr);
  const BusRun run =
      Run({{kNotConnected, "", [&] { ReplugDevice(&bus_, denied); }}, {kOffer, "n", nullptr}});
  EXPECT_EQ(run.output,
            kBanner + kNotConnected + Identification("1.0", "1.3", "ABCDE12345") + kOffer);
  EXPECT_EQ(run.errors, kAccessDeniedLine);
  EXPECT_EQ(run.exitCode, 0);
}

// The driver steps themselves, called in this process: pipe N is the N-th endpoint of interface 0
// in the configuration descriptor (0x81 interrupt IN, 0x01 bulk OUT, 0x82 bulk IN here); a pipe
// that does not exist or leads the other way fails before anything reaches the device.
struct PipeCase {
  const char* name;
  bool read;
  uint32_t pipe;
  bool reachesDevice;
};

void PrintTo(const PipeCase& c, std::ostream* os) {
  *os << c.name;
}

class PipeTest : public UsbTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeTest, PipeNumbersFollowTheConfigurationDescriptor) {
  const PipeCase& c = GetParam();
  BusDevice* device = PlugDevice(&bus_, kProductId, 1, true, true);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(StartLibusbSteps(kVendorId, kProductId));
  const DriverSteps& steps = LibusbDriverSteps();
  DriverHandle unused = 0;
  EXPECT_EQ(steps.open("\\\\.\\ezusb-1", &unused), DriverResult::kGone)
      << "only one device of the vendor";
  DriverHandle handle = 0;
  ASSERT_EQ(steps.open("\\\\.\\ezusb-0", &handle), DriverResult::kOk);
  uint8_t descriptor[kDescriptorSize] = {};
  ASSERT_EQ(steps.readDescriptor(handle, descriptor), DriverResult::kOk);
  EXPECT_EQ(descriptor[8] | descriptor[9] << 8, kVendorId);
  EXPECT_EQ(descriptor[10] | descriptor[11] << 8, kProductId);

  // An announced storage read or write, so the recorder takes a transfer on its own pipes.
  recorder_->device.bulkPending = true;
  recorder_->device.bulkIsRead = c.read;
  recorder_->device.bulkOffset = 0;
  recorder_->device.bulkRemaining = 64;
  const uint8_t pipeBlock[kPipeBlockSize] = {static_cast<uint8_t>(c.pipe), 0, 0, 0};
  uint8_t buffer[64] = {};
  uint32_t done = 12345;
  const bool ok =
      Succeeded(c.read ? steps.bulkRead(handle, pipeBlock, buffer, sizeof(buffer), &done)
                       : steps.bulkWrite(handle, pipeBlock, buffer, sizeof(buffer), &done));
  steps.close(handle);
  StopLibusbSteps();

  EXPECT_EQ(device->transfers.load(), c.reachesDevice ? 1 : 0);
  if (c.reachesDevice) {
    ASSERT_EQ(recorder_->log.exchanges.size(), 1u);
    EXPECT_EQ(recorder_->log.exchanges[0].pipe, c.pipe);  // the endpoint the fixture saw, as a pipe
    const bool recorderPipe = c.pipe == (c.read ? kReadPipe : kWritePipe);
    EXPECT_EQ(ok, recorderPipe);
    EXPECT_EQ(done, recorderPipe ? 64u : 0u);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(recorder_->log.exchanges.empty());
    EXPECT_EQ(device->claims.load(), 0);
  }
  EXPECT_EQ(device->claims.load(), device->releases.load());
}

INSTANTIATE_TEST_SUITE_P(Usb, PipeTest,
                         ::testing::Values(PipeCase{"ReadPipe2", true, 2, true},
                                           PipeCase{"WritePipe1", false, 1, true},
                                           PipeCase{"ReadPipe0Interrupt", true, 0, true},
                                           PipeCase{"ReadOnOutPipe1", true, 1, false},
                                           PipeCase{"WriteOnInPipe2", false, 2, false},
                                           PipeCase{"NoPipe3", true, 3, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A recorder that stops answering but stays on the bus: its URBs are never completed, so every
// libusb call on it runs out of time. The procedures still send all they send, and the run ends
// with the step failed, well within a minute.
struct SilenceCase {
  const char* name;
  uint16_t bootLoader;
  const char* bootLoaderText;
  uint32_t silentFrom;  // the first URB the recorder leaves unanswered
  uint32_t urbs;        // URBs the updater sends to the recorder in all
  std::string outcome;
  std::string reason;  // the line on standard error
  // Page 0 of storage block 0 did not go back: a second line names the copy of the block.
  bool pageZeroNotBack = false;
};

// The line that names the copy of block 0 that the run kept, when page 0 did not go back.
std::string PageZeroLineOf(const BusRun& run) {
  for (const auto& [name, content] : run.dataFiles) {
    if (name.rfind("block0-", 0) == 0)
      return PageZeroNotWrittenLine("vkupdate", run.dataFolder + "/" + name, false);
  }
  return "(no copy of block 0 was kept)";
}

void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.name;
}

class SilentRecorderTest : public UsbTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentRecorderTest, FailsTheStepWithinAMinuteAfterSendingEverything) {
  const SilenceCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  ASSERT_NE(PlugDevice(&bus_, kProductId, 1, true, true), nullptr);
  bus_.silentFrom = c.silentFrom;
  const bool upgrade = c.bootLoader < 0x0201;
  const std::string upgradeOffer = BootLoaderPrompt(c.bootLoaderText, "2.1");
  std::vector<Cue> cues = {{kOffer, "y", nullptr}, {kLoadPrompt, "l", nullptr}};
  if (upgrade) cues.push_back({upgradeOffer, "y", nullptr});
  cues.push_back({kPressAnyKey, " ", nullptr});
  RunOptions options;
  options.timeoutMs = 90000;  // a hang guard, not a measure of speed
  const BusRun run = Run(cues, options);

  std::string expected =
      Identified(c.bootLoaderText, "1.3", "ABCDE12345") + kOffer + kWarning + kLoadPrompt;
  if (upgrade) expected += kUpgradeNeeded + upgradeOffer;
  EXPECT_EQ(run.output, expected + c.outcome + kPressAnyKey);
  EXPECT_EQ(run.errors, c.reason + (c.pageZeroNotBack ? PageZeroLineOf(run) : ""));
  EXPECT_EQ(run.exitCode, 0);
  // Everything before the silence was answered, nothing after it; each unanswered URB was given
  // up by the program and cancelled, none was left hanging.
  EXPECT_EQ(bus_.recorderUrbs.load(), c.urbs);
  EXPECT_EQ(recorder_->log.exchanges.size(), c.silentFrom - 1);
  EXPECT_EQ(bus_.discarded.load(), c.urbs - (c.silentFrom - 1));
  // The first unanswered request was waited for in full.
  EXPECT_GE(run.seconds, kLibusbTimeoutMs / 1000.0);
  EXPECT_LT(run.seconds, 90.0);
  std::printf("silent recorder, %s: %.2f s, %u URBs unanswered\n", c.name, run.seconds,
              c.urbs - (c.silentFrom - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Usb, SilentRecorderTest,
    ::testing::Values(
        // Silent once the boot loader has been entered for the firmware (identification 3,
        // EnterBootLoader 2): the 189 requests of the programming, after which the load is not
        // acknowledged.
        SilenceCase{"FirmwareProgramming", 0x0201, "2.1", 6, 3 + 2 + 189,
                    kReplacingFirmware + kStepFailed,
                    "vkupdate: EraseCodePage (code page 0) failed: timed out. " + kRunAgain},
        // Silent from the first page write of the storage method (identification 3, the block
        // read 1 + 9, erase and status 2): page 0's write three times (its set-up timed out and
        // none of its bytes went out), the other 63 page writes and 63 page reads back, a set-up
        // request and one transfer each; nothing to confirm.
        SilenceCase{"StoragePageWrites", 0x0100, "1.0", 16, 15 + 66 * 2 + 63 * 2,
                    kReplacingBootLoader + kStepFailed,
                    "vkupdate: StorageWritePages (storage page 0) failed: timed out. " + kRunAgain,
                    true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A recorder pulled out in the middle of an exchange: libusb reports that the device is gone, and
// the reason line says so, with the advice to plug it in again, not an error on the bus.
struct UnplugCase {
  const char* name;
  uint16_t bootLoader;
  const char* bootLoaderText;
  uint32_t unplugAt;  // the exchange of the run during which the recorder is pulled out
  std::string outcome;
  std::string reason;
  bool pageZeroNotBack = false;  // a second line names the copy of block 0
};

void PrintTo(const UnplugCase& c, std::ostream* os) {
  *os << c.name;
}

class UnpluggedRecorderTest : public UsbTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnpluggedRecorderTest, NamesTheRecorderGone) {
  const UnplugCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  recorder_->faults.faultAtExchange = c.unplugAt;
  recorder_->faults.faultKind = SimFaultKind::kUnplug;
  ASSERT_NE(PlugDevice(&bus_, kProductId, 1, true, true), nullptr);
  const bool upgrade = c.bootLoader < 0x0201;
  const std::string upgradeOffer = BootLoaderPrompt(c.bootLoaderText, "2.1");
  std::vector<Cue> cues = {{kOffer, "y", nullptr}, {kLoadPrompt, "l", nullptr}};
  if (upgrade) cues.push_back({upgradeOffer, "y", nullptr});
  cues.push_back({kPressAnyKey, " ", nullptr});
  const BusRun run = Run(cues);
  std::string expected =
      Identified(c.bootLoaderText, "1.3", "ABCDE12345") + kOffer + kWarning + kLoadPrompt;
  if (upgrade) expected += kUpgradeNeeded + upgradeOffer;
  EXPECT_EQ(run.output, expected + c.outcome + kPressAnyKey);
  EXPECT_EQ(run.errors, c.reason + (c.pageZeroNotBack ? PageZeroLineOf(run) : ""));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(recorder_->log.exchanges.size(), c.unplugAt) << "sent on after the recorder was gone";
}

INSTANTIATE_TEST_SUITE_P(
    Usb, UnpluggedRecorderTest,
    ::testing::Values(
        // A control transfer: the first request after the firmware's entry to the boot loader.
        UnplugCase{"DuringAControlTransfer", 0x0201, "2.1", 6, kReplacingFirmware + kStepFailed,
                   "vkupdate: EraseCodePage (code page 0) failed: the recorder is gone. " +
                       kPlugInAndRunAgain},
        // A bulk transfer: the first page written to storage (identification 3, the block read
        // 1 + 9, erase and status 2, the page's set-up 1).
        UnplugCase{"DuringABulkTransfer", 0x0100, "1.0", 17, kReplacingBootLoader + kStepFailed,
                   "vkupdate: StorageWritePages (storage page 0) failed: the recorder is gone. " +
                       kPlugInAndRunAgain,
                   true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Two recorders: at the start neither is asked anything, whichever port sorts first.
class TwoRecordersTest : public UsbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoRecordersTest, AtTheStartNeitherReceivesAnything) {
  const bool secondSortsFirst = GetParam();
  AddSimSecondRecorder(recorder_.get(), 5, 0);
  BusDevice* first = PlugDevice(&bus_, kProductId, secondSortsFirst ? 2 : 1, true, true);
  BusDevice* second = PlugSecondRecorder(&bus_, secondSortsFirst ? 1 : 2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const BusRun run = Run({{kPressAnyKey, " ", nullptr}});
  EXPECT_EQ(run.output, kBanner + kConnected + kPressAnyKey);
  EXPECT_EQ(run.errors, SeveralRecorders(2));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(recorder_->log.exchanges.empty());
  EXPECT_TRUE(recorder_->bus.second->log.exchanges.empty());
  EXPECT_EQ(first->transfers.load() + second->transfers.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Usb, TwoRecordersTest, ::testing::Bool(), [](const auto& testCase) {
  return std::string(testCase.param ? "SecondSortsFirst" : "SecondSortsLast");
});

// A recorder plugged into another port while the one being updated restarts is not taken for it,
// on a port that sorts before the first one's or after it: alone it is not the recorder coming
// back, and beside it the two end the step.
class SwappedInTest : public UsbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SwappedInTest, DuringARestartIsNeverWritten) {
  const bool secondSortsFirst = GetParam();
  recorder_->device.bootLoaderVersion = 0x0201;  // firmware only: its entry restarts the recorder
  AddSimSecondRecorder(recorder_.get(), 5, 0);
  ASSERT_NE(PlugDevice(&bus_, kProductId, 2, true, true), nullptr);
  BusDevice* second = nullptr;
  RunOptions options;
  options.offBusMs = 400;
  options.whileFirstRestart = [&] { second = PlugSecondRecorder(&bus_, secondSortsFirst ? 1 : 3); };
  const BusRun run = Run(
      {{kOffer, "y", nullptr}, {kLoadPrompt, "l", nullptr}, {kPressAnyKey, " ", nullptr}}, options);
  EXPECT_EQ(run.output, Identified("2.1", "1.3", "ABCDE12345") + kOffer + kWarning + kLoadPrompt +
                            kReplacingFirmware + kStepFailed + kPressAnyKey);
  // The two met when the first one came back: neither is to be kept plugged in as it is.
  EXPECT_EQ(run.errors,
            "vkupdate: more than one recorder is connected after a restart. Disconnect all but "
            "the one to update and run the updater again.\n");
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_NE(second, nullptr) << "the recorder never restarted";
  EXPECT_TRUE(recorder_->bus.second->log.exchanges.empty())
      << "the recorder swapped in was written";
  EXPECT_EQ(second->transfers.load(), 0);
  // Identification, then the firmware's entry to the boot loader: nothing after the restart.
  const std::map<int, int> expected = {{kGetFirmwareVersion, 1},
                                       {kGetBootLoaderVersion, 1},
                                       {kGetSerialNumber, 1},
                                       {kEraseCodePage, 1},
                                       {kRestartRecorder, 1}};
  EXPECT_EQ(RequestCounts(), expected);
  EXPECT_EQ(bus_.restarts.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Usb, SwappedInTest, ::testing::Bool(), [](const auto& testCase) {
  return std::string(testCase.param ? "SecondSortsFirst" : "SecondSortsLast");
});

}  // namespace
