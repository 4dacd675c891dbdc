// Boot-loader replacement by both methods, on the simulated recorder.
#include <cstring>
#include <string>

#include "app/dialogue.h"
#include "app/step_failure_text.h"
#include "link/driver_link.h"
#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "protocol/step_failure.h"
#include "protocol/storage.h"
#include "tests/support/console_texts.h"
#include "tests/support/sim_fixture.h"
#include "tests/unit/driver_tap.h"
#include "update/boot_loader.h"
#include "update/firmware.h"
#include "update/images.h"

namespace {

class StorageMethodTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images_));
    ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0100, &images_));
    std::memcpy(page0_, recorder_->device.storage, sizeof(page0_));
    std::memcpy(blockBefore_, recorder_->device.storage, sizeof(blockBefore_));
  }
  bool Block0Unchanged() const {
    return std::memcmp(recorder_->device.storage, blockBefore_, sizeof(blockBefore_)) == 0;
  }
  uint8_t page0_[kStoragePageSize];
  uint8_t blockBefore_[kStorageBlockSize];
  UpdateImages images_;
};

TEST_F(StorageMethodTest, RewritesBlockZeroWithTheExchangesInTheirOrder) {
  ASSERT_TRUE(ReplaceBootLoader(images_, IdentityAt(0x0100), ShowOutcomeOnConsole, &report_));

  // Expected: whole-block read (set-up + 9 transfers), erase + status, 64 page writes,
  // 63 page reads, ConfirmBootLoader.
  std::vector<std::pair<int, int>> expected;
  expected.emplace_back(kStorageReadPages, 0);
  for (int i = 0; i < 8; ++i) expected.emplace_back(0x102, 16384);
  expected.emplace_back(0x102, 4096);
  expected.emplace_back(kStorageEraseBlock, 0);
  expected.emplace_back(kStorageGetStatus, 0);
  for (int i = 0; i < 64; ++i) {
    expected.emplace_back(kStorageWritePages, 0);
    expected.emplace_back(0x101, 2112);
  }
  for (int i = 0; i < 63; ++i) {
    expected.emplace_back(kStorageReadPages, 0);
    expected.emplace_back(0x102, 2112);
  }
  expected.emplace_back(kConfirmBootLoader, 0);
  EXPECT_EQ(RequestLog(*recorder_), expected);

  // The page numbers carried by the set-up requests.
  std::vector<uint32_t> writtenPages, readPages;
  for (const SimExchange& e : recorder_->log.exchanges) {
    if (e.op != SimExchange::kVendor || e.data.size() != 19) continue;
    const uint32_t first = ReadBigEndian32(e.data.data() + 13);
    (e.request == kStorageWritePages ? writtenPages : readPages).push_back(first);
  }
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(writtenPages[i], i);
  for (uint32_t j = 0; j < 63; ++j) EXPECT_EQ(readPages[j + 1], j + 1);

  // Page 0 kept byte for byte; the image across pages 1 to 8; 0xFF behind it.
  const uint8_t* block = recorder_->device.storage;
  EXPECT_EQ(0, std::memcmp(block, page0_, kStoragePageSize));
  EXPECT_EQ(
      0, std::memcmp(block + kStoragePageSize, images_.bootLoaderImage.bytes, kStorageImageSize));
  for (uint32_t i = kStoragePageSize + kStorageImageSize; i < kStorageBlockSize; ++i) {
    ASSERT_EQ(block[i], 0xFF) << "byte " << i;
  }
}

TEST_F(StorageMethodTest, TheRecorderRestartsByItselfWithTheNewBootLoader) {
  ASSERT_TRUE(ReplaceBootLoader(images_, IdentityAt(0x0100), ShowOutcomeOnConsole, &report_));
  EXPECT_FALSE(IsRecorderPresent());
}

struct StorageFailureCase {
  const char* name;
  std::vector<SimFailRule> fails;
  uint32_t faultAtExchange;
  uint8_t confirmReply;
  bool expected;
  bool erased;     // whether the erase request went out
  bool confirmed;  // whether ConfirmBootLoader went out
  // Page writes sent: page 0's is sent again, up to twice, after the recorder refused it.
  int pageWrites = 64;
};

class StorageFailureTest : public StorageMethodTest,
                           public ::testing::WithParamInterface<StorageFailureCase> {};

TEST_P(StorageFailureTest, OnlyTheComparisonAndTheConfirmationDecide) {
  const StorageFailureCase& c = GetParam();
  recorder_->faults.failRules = c.fails;
  if (c.faultAtExchange != 0) {
    recorder_->faults.faultAtExchange = c.faultAtExchange;
    recorder_->faults.faultKind = SimFaultKind::kFail;
  }
  recorder_->device.confirmBootLoaderReply = c.confirmReply;
  EXPECT_EQ(ReplaceBootLoader(images_, IdentityAt(0x0100), ShowOutcomeOnConsole, &report_),
            c.expected);
  EXPECT_EQ(CountRequests(*recorder_, kStorageEraseBlock), c.erased ? 1 : 0);
  EXPECT_EQ(CountRequests(*recorder_, kConfirmBootLoader), c.confirmed ? 1 : 0);
  if (!c.erased) {
    EXPECT_TRUE(Block0Unchanged()) << "nothing may change before the erase";
  } else {
    EXPECT_EQ(CountRequests(*recorder_, kStorageWritePages), c.pageWrites);
    EXPECT_EQ(CountRequests(*recorder_, kStorageReadPages), 64) << "1 block read + 63 read-backs";
    EXPECT_EQ(0, std::memcmp(recorder_->device.storage, page0_, kStoragePageSize));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StorageFailureTest,
    ::testing::Values(
        StorageFailureCase{
            "BlockReadSetUpFails", {{kStorageReadPages, 1}}, 0, 1, false, false, false},
        StorageFailureCase{"BlockReadTransferFails", {}, 3, 1, false, false, false},
        StorageFailureCase{
            "ReadBackOfPageOneFails", {{kStorageReadPages, 2}}, 0, 1, false, true, false},
        StorageFailureCase{
            "ReadBackOfPageEightFails", {{kStorageReadPages, 9}}, 0, 1, false, true, false},
        StorageFailureCase{
            "ReadBackOfPageNineIsNotCompared", {{kStorageReadPages, 10}}, 0, 1, true, true, true},
        StorageFailureCase{"PageWriteFails", {{kStorageWritePages, 3}}, 0, 1, false, true, false},
        // The block keeps what it held: its programmed pages refuse every write.
        StorageFailureCase{
            "EraseFailsWritesStillFollow", {{kStorageEraseBlock, 1}}, 0, 1, false, true, false, 66},
        StorageFailureCase{"ConfirmationRejects", {}, 0, 0, false, true, true},
        StorageFailureCase{"ConfirmationAnswersTwo", {}, 0, 2, true, true, true},
        StorageFailureCase{
            "ConfirmationRequestFails", {{kConfirmBootLoader, 0}}, 0, 1, true, true, true}),
    [](const auto& testCase) { return testCase.param.name; });

class CodeMemoryMethodTest : public SimFixture {
 protected:
  UpdateImages images_;
};

TEST_F(CodeMemoryMethodTest, EntersTheBootLoaderProgramsTheImageThenRestarts) {
  recorder_->device.bootLoaderVersion = 0x0200;
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images_));
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0200, &images_));
  ASSERT_TRUE(ReplaceBootLoader(images_, IdentityAt(0x0200), ShowOutcomeOnConsole, &report_));
  const auto log = RequestLog(*recorder_);
  ASSERT_EQ(log.size(), 2u + 189u + 1u);
  EXPECT_EQ(log[0], std::make_pair(int{kEraseCodePage}, 0x0200));
  EXPECT_EQ(log[1], std::make_pair(int{kRestartRecorder}, 0));
  EXPECT_EQ(log[2], std::make_pair(int{kEraseCodePage}, 0x0000));
  EXPECT_EQ(log[log.size() - 2], std::make_pair(int{kWriteCodeMemory}, 0x29C0));
  // The restart into the new boot loader; the wait for it is the next step's.
  EXPECT_EQ(log.back(), std::make_pair(int{kRestartRecorder}, 0));
  EXPECT_TRUE(AwaitNewBootLoader(&failure_));
  EXPECT_EQ(0, std::memcmp(recorder_->device.codeMemory, images_.bootLoaderImage.bytes, 0x2A00));
}

TEST_F(CodeMemoryMethodTest, FailsWhenAProgrammingRequestFailsButNotForTheEntryRequests) {
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images_));
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0200, &images_));
  recorder_->faults.failRules = {{kRestartRecorder, 1}};
  EXPECT_FALSE(ReplaceBootLoader(images_, IdentityAt(0x0200), ShowOutcomeOnConsole, &report_))
      << "without the restart the recorder never entered its boot loader and refuses the writes";
  EXPECT_EQ(CountRequests(*recorder_, kRestartRecorder), 1) << "a failed step starts nothing";

  ResetSimRecorder(recorder_.get());
  recorder_->faults.failRules = {{kEraseCodePage, 1}};  // only the entry erase
  recorder_->device.inBootLoader = true;  // already in the boot loader, e.g. after a failed run
  EXPECT_TRUE(ReplaceBootLoader(images_, IdentityAt(0x0200), ShowOutcomeOnConsole, &report_));
}

// Either method holds ending requests from its first change to the recorder until its outcome is
// on the console; only the code-memory method's restart request goes out between the two.

size_t gExchangesAtOutcome = 0;

void ShowOutcomeAndCount(bool ok, const StepReport& report) {
  gExchangesAtOutcome = ActiveSimExchangeCount();
  ShowOutcomeOnConsole(ok, report);
}

struct HoldCase {
  const char* name;
  VersionWord current;
  std::vector<SimFailRule> fails;
  uint8_t confirmReply;
  uint8_t firstChange;  // the request right after the hold begins
  std::string outcome;  // the console when the hold ends
  bool restartAfterOutcome;
};

class StepHoldTest : public SimFixture, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(StepHoldTest, HoldsFromTheFirstChangeUntilTheOutcomeIsShown) {
  const HoldCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.current;
  recorder_->faults.failRules = c.fails;
  recorder_->device.confirmBootLoaderReply = c.confirmReply;
  UpdateImages images;
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images));
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), c.current, &images));
  host_->onHoldEvent = ActiveSimExchangeCount;
  gExchangesAtOutcome = 0;

  EXPECT_EQ(ReplaceBootLoader(images, IdentityAt(c.current), ShowOutcomeAndCount, &report_),
            c.outcome == kStepOk);
  const std::vector<FakeHost::HoldEvent>& events = host_->holdEvents;
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].hold);
  ASSERT_FALSE(events[1].hold);
  ASSERT_LT(events[0].mark, recorder_->log.exchanges.size());
  EXPECT_EQ(recorder_->log.exchanges[events[0].mark].request, c.firstChange);
  EXPECT_EQ(events[0].outputSoFar, "");
  EXPECT_EQ(events[1].outputSoFar, c.outcome);
  EXPECT_EQ(events[1].mark, recorder_->log.exchanges.size())
      << "nothing goes out after the release";
  ASSERT_GT(gExchangesAtOutcome, events[0].mark);
  EXPECT_EQ(events[1].mark - gExchangesAtOutcome, c.restartAfterOutcome ? 1u : 0u);
  if (c.restartAfterOutcome) {
    EXPECT_EQ(recorder_->log.exchanges.back().request, kRestartRecorder);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, StepHoldTest,
    ::testing::Values(
        HoldCase{"Storage", 0x0100, {}, 1, kStorageEraseBlock, kStepOk, false},
        HoldCase{"StorageNotConfirmed", 0x0100, {}, 0, kStorageEraseBlock, kStepFailed, false},
        HoldCase{"CodeMemory", 0x0200, {}, 1, kEraseCodePage, kStepOk, true},
        HoldCase{"CodeMemoryWriteFails",
                 0x0200,
                 {{kWriteCodeMemory, 5}},
                 1,
                 kEraseCodePage,
                 kStepFailed,
                 false}),
    [](const auto& testCase) { return testCase.param.name; });

// Every way out of a writing step gives back the write hold it took, once and after its outcome;
// a step that fails before its first change to the recorder never takes it, so gives nothing back.
struct HoldPathCase {
  const char* name;
  VersionWord bootLoader;  // the boot loader step's current version; 0 for the firmware step
  SimFailRule fail;
  bool taken;
  std::string outcome;
};

class HoldPathTest : public SimFixture, public ::testing::WithParamInterface<HoldPathCase> {};

TEST_P(HoldPathTest, GivesBackWhatItTookOnEveryPathOut) {
  const HoldPathCase& c = GetParam();
  recorder_->faults.failRules = {c.fail};
  recorder_->device.bootLoaderVersion = c.bootLoader != 0 ? c.bootLoader : 0x0201;
  UpdateImages images;
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images));
  bool ok = false;
  if (c.bootLoader != 0) {
    ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), c.bootLoader, &images));
    ok = ReplaceBootLoader(images, IdentityAt(c.bootLoader), ShowOutcomeOnConsole, &report_);
  } else {
    RecorderIdentity identity = {};
    identity.bootLoaderVersion = 0x0201;
    identity.firmwareVersion = 0x0103;
    std::memcpy(identity.serialNumber.bytes, "ABCDE12345", 10);
    identity.serialBytesAsRead = identity.serialNumber;
    ok = ReplaceFirmware(images, &identity, ShowOutcomeOnConsole, &report_);
  }
  EXPECT_EQ(ok, c.outcome == kStepOk);
  EXPECT_EQ(host_->output, c.outcome);
  const std::vector<FakeHost::HoldEvent>& events = host_->holdEvents;
  if (!c.taken) {
    EXPECT_TRUE(events.empty()) << "nothing was changed, so nothing is held or given back";
    return;
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].hold);
  EXPECT_FALSE(events[1].hold);
  EXPECT_EQ(events[1].outputSoFar, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HoldPathTest,
    ::testing::Values(
        HoldPathCase{
            "StorageReadOfBlockZeroFails", 0x0100, {kStorageReadPages, 1}, false, kStepFailed},
        HoldPathCase{"StorageReadBackFails", 0x0100, {kStorageReadPages, 2}, true, kStepFailed},
        HoldPathCase{"StorageConfirmRequestFails", 0x0100, {kConfirmBootLoader, 1}, true, kStepOk},
        HoldPathCase{"CodeMemoryEntryFails", 0x0200, {kRestartRecorder, 1}, true, kStepFailed},
        HoldPathCase{"CodeMemoryWriteFails", 0x0200, {kWriteCodeMemory, 3}, true, kStepFailed},
        HoldPathCase{"FirmwareEntryFails", 0, {kRestartRecorder, 1}, true, kStepFailed},
        HoldPathCase{"FirmwareWriteFails", 0, {kWriteCodeMemory, 3}, true, kStepFailed},
        HoldPathCase{"FirmwareLoadDoneFails", 0, {kFirmwareLoadDone, 1}, true, kStepFailed},
        HoldPathCase{"FirmwareSerialUpkeepFails", 0, {kSetSerialNumber, 1}, true, kStepOk}),
    [](const auto& testCase) { return testCase.param.name; });

class BootLoaderEdgeTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    tap_ = &InstallDriverTap(&run_, recorder_.get());
  }
  DriverTap* tap_ = nullptr;
};

// The storage method compares image bytes 0 to 15359: read-back slot 7 holds page 8, whose first
// 576 bytes carry image bytes 14784 to 15359.
struct CompareEdgeCase {
  const char* name;
  int page;
  uint32_t offset;
  bool replaced;
  std::string reason;  // the step's reason line
};

void PrintTo(const CompareEdgeCase& c, std::ostream* os) {
  *os << c.name;
}

// The reason line of the step whose outcome was shown last; a step that went well has none.
std::string gShownReason;

void KeepShownReason(bool ok, const StepReport& report) {
  char line[256];
  FormatStepFailure(report.failure, "vkupdate", line, sizeof(line));
  gShownReason = ok ? "" : line;
}

std::string ReadBackReason(int page) {
  return "vkupdate: storage page " + std::to_string(page) +
         " read back different from what was written. " + kRunAgain;
}

class CompareEdgeTest : public BootLoaderEdgeTest,
                        public ::testing::WithParamInterface<CompareEdgeCase> {};

TEST_P(CompareEdgeTest, OnlyTheImageBytesAreCompared) {
  const CompareEdgeCase& c = GetParam();
  UpdateImages images;
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images));
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0100, &images));
  tap_->flipPage = c.page;
  tap_->flipOffset = c.offset;
  gShownReason = "(no outcome shown)";
  EXPECT_EQ(ReplaceBootLoader(images, IdentityAt(0x0100), KeepShownReason, &report_), c.replaced);
  EXPECT_EQ(CountRequests(*recorder_, kConfirmBootLoader), c.replaced ? 1 : 0);
  // The page is named by its number in storage, not by its slot among the pages read back.
  EXPECT_EQ(gShownReason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CompareEdgeTest,
    ::testing::Values(CompareEdgeCase{"FirstImageByte", 1, 0, false, ReadBackReason(1)},
                      CompareEdgeCase{"PageFourMiddle", 4, 1000, false, ReadBackReason(4)},
                      CompareEdgeCase{"LastImageByte15359", 8, 575, false, ReadBackReason(8)},
                      CompareEdgeCase{"FirstByteAfterTheImage", 8, 576, true, ""},
                      CompareEdgeCase{"PageNine", 9, 0, true, ""}),
    [](const auto& testCase) { return testCase.param.name; });

// A compared page that comes back short is not verified, even though its slot may still hold the
// right bytes; a short page beyond the compared range is read back but plays no part.
struct ShortPageCase {
  const char* name;
  int page;
  bool replaced;
  std::string reason;  // the step's reason line
};

void PrintTo(const ShortPageCase& c, std::ostream* os) {
  *os << c.name;
}

// The page's transfer after the short one fails: the read of that page, by its number in storage.
std::string ShortReason(int page) {
  return "vkupdate: StorageReadPages (storage page " + std::to_string(page) +
         ") failed: refused by the recorder. " + kRunAgain;
}

class ShortPageTest : public BootLoaderEdgeTest,
                      public ::testing::WithParamInterface<ShortPageCase> {};

TEST_P(ShortPageTest, CountsOnlyWithinTheComparedRange) {
  UpdateImages images;
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images));
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0100, &images));
  tap_->shortPage = GetParam().page;
  gShownReason = "(no outcome shown)";
  EXPECT_EQ(ReplaceBootLoader(images, IdentityAt(0x0100), KeepShownReason, &report_),
            GetParam().replaced);
  EXPECT_EQ(CountRequests(*recorder_, kConfirmBootLoader), GetParam().replaced ? 1 : 0);
  EXPECT_EQ(gShownReason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Pages, ShortPageTest,
                         ::testing::Values(ShortPageCase{"PageOne", 1, false, ShortReason(1)},
                                           ShortPageCase{"PageEight", 8, false, ShortReason(8)},
                                           ShortPageCase{"PageNine", 9, true, ""},
                                           ShortPageCase{"PageSixtyThree", 63, true, ""}),
                         [](const auto& testCase) { return testCase.param.name; });

// The boot-loader image is picked by the recorder's own version, whatever the firmware needs:
// storage gets the completed "BRC", code memory the completed "BRC20".
std::vector<uint8_t> CompletedBootLoader(const char* name, const std::vector<uint8_t>& fwc) {
  std::vector<uint8_t> firmware = fwc;
  DescrambleImage(firmware.data());
  std::vector<uint8_t> image = ReadSampleImage(name);
  DescrambleImage(image.data());
  std::memcpy(image.data() + 0x1000, firmware.data() + 0x2C00, 0x1000);
  image[0x0F00] = firmware[0x0001];
  image[0x0F01] = firmware[0x0002];
  image[0x0F02] = firmware[0x0044];
  image[0x0F03] = firmware[0x0045];
  return image;
}

TEST_F(BootLoaderEdgeTest, StorageGetsTheStorageImage) {
  ASSERT_NE(ReadSampleImage("BRC"), ReadSampleImage("BRC20")) << "the samples must differ";
  recorder_->device.bootLoaderVersion = 0x01FF;
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::vector<uint8_t> expected = CompletedBootLoader("BRC", host_->resources["FWC"]);
  EXPECT_EQ(0, std::memcmp(recorder_->device.storage + kStoragePageSize, expected.data(), 15360));
  EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0201);
}

TEST_F(BootLoaderEdgeTest, CodeMemoryGetsTheCodeMemoryImage) {
  recorder_->device.bootLoaderVersion = 0x0200;
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  // Restart requests: the entry, the one after programming the boot loader, then the firmware's.
  ASSERT_GE(tap_->codeAtRestart.size(), 2u);
  const std::vector<uint8_t> expected = CompletedBootLoader("BRC20", host_->resources["FWC"]);
  EXPECT_EQ(tap_->codeAtRestart[1],
            std::vector<uint8_t>(expected.begin(), expected.begin() + 0x2A00));
}

}  // namespace
