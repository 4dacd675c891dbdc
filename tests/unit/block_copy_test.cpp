// The storage method's care for page 0 of storage block 0, the recorder's own data: the copy of
// the block on the host before the erase, page 0's own write examined (and sent again only when
// the recorder refused it), and a page 0 lost by an earlier run written back from its copy.
#include <cstring>
#include <string>
#include <vector>

#include "app/update_record.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "tests/support/sim_fixture.h"
#include "tests/unit/driver_tap.h"
#include "update/block_copy.h"
#include "update/boot_loader.h"
#include "update/images.h"
#include "update/utc_time.h"

namespace {

// The fake clock's second, as a copy's name carries it.
const std::string kStampNow = "20261213T000000Z";
const std::string kCopyNow = "block0-ABCDE12345-" + kStampNow + ".bin";

// Exchanges of the whole-block read before anything else: the set-up and nine transfers.
constexpr uint32_t kBlockReadExchanges = 10;

class BlockZeroTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images_));
    ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0100, &images_));
    std::memcpy(blockBefore_, recorder_->device.storage, sizeof(blockBefore_));
  }
  bool Replace(const RecorderIdentity& identity = IdentityAt(0x0100)) {
    return ReplaceBootLoader(images_, identity, ShowOutcomeOnConsole, &report_);
  }
  std::vector<uint8_t> BlockBefore() const {
    return std::vector<uint8_t>(blockBefore_, blockBefore_ + kStorageBlockSize);
  }
  std::vector<uint8_t> PageZero() const {
    return std::vector<uint8_t>(recorder_->device.storage,
                                recorder_->device.storage + kStoragePageSize);
  }
  std::vector<uint8_t> PageZeroBefore() const {
    return std::vector<uint8_t>(blockBefore_, blockBefore_ + kStoragePageSize);
  }
  bool PageZeroErased() const {
    for (uint32_t i = 0; i < kStoragePageSize; ++i)
      if (recorder_->device.storage[i] != 0xFF) return false;
    return true;
  }
  // Page 0 as an earlier run that lost it left it: erased, the rest of the block as now.
  void LosePageZero() {
    std::memset(recorder_->device.storage, 0xFF, kStoragePageSize);
    SimNoteProgrammedPages(&recorder_->device);
  }

  UpdateImages images_;
  uint8_t blockBefore_[kStorageBlockSize];
};

TEST_F(BlockZeroTest, KeepsTheBlockAsReadBeforeItsErase) {
  ASSERT_TRUE(Replace());
  ASSERT_EQ(host_->data.files.size(), 1u);
  ASSERT_EQ(host_->data.files.count(kCopyNow), 1u);
  EXPECT_EQ(host_->data.files[kCopyNow], BlockBefore());
  EXPECT_STREQ(report_.blockCopy.copyName, kCopyNow.c_str());
  EXPECT_EQ(report_.blockCopy.pageZero, PageZeroOutcome::kWrittenBack);
  EXPECT_EQ(PageZero(), PageZeroBefore());
}

TEST_F(BlockZeroTest, ASecondCopyOfTheSameSecondGetsANameOfItsOwn) {
  host_->data.files[kCopyNow] = {1, 2, 3};
  ASSERT_TRUE(Replace());
  const std::string second = "block0-ABCDE12345-" + kStampNow + "-2.bin";
  ASSERT_EQ(host_->data.files.count(second), 1u);
  EXPECT_EQ(host_->data.files[second], BlockBefore());
  EXPECT_EQ(host_->data.files[kCopyNow], (std::vector<uint8_t>{1, 2, 3})) << "never overwritten";
}

TEST_F(BlockZeroTest, TheCodeMemoryMethodKeepsNoCopy) {
  recorder_->device.bootLoaderVersion = 0x0200;
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0200, &images_));
  ASSERT_TRUE(Replace(IdentityAt(0x0200)));
  EXPECT_TRUE(host_->data.files.empty());
  EXPECT_EQ(report_.blockCopy.pageZero, PageZeroOutcome::kUntouched);
}

// A copy that cannot be kept whole ends the step before the erase: nothing on the recorder
// changes, nothing of the copy stays, and the reason names the folder and the system's reason.
struct CopyFailureCase {
  const char* name;
  std::string path;
  std::string refusal;
  size_t capacity;
  std::string reason;
};

class CopyFailureTest : public BlockZeroTest,
                        public ::testing::WithParamInterface<CopyFailureCase> {};

TEST_P(CopyFailureTest, EndsTheStepBeforeTheErase) {
  const CopyFailureCase& c = GetParam();
  host_->data.path = c.path;
  host_->data.refusal = c.refusal;
  host_->data.capacity = c.capacity;
  EXPECT_FALSE(Replace());
  EXPECT_EQ(host_->output, kStepFailed);
  EXPECT_EQ(recorder_->log.exchanges.size(), kBlockReadExchanges) << "only the block's read";
  EXPECT_EQ(CountRequests(*recorder_, kStorageEraseBlock), 0);
  EXPECT_EQ(0, std::memcmp(recorder_->device.storage, blockBefore_, sizeof(blockBefore_)));
  EXPECT_TRUE(host_->data.files.empty());
  EXPECT_TRUE(host_->holdEvents.empty()) << "nothing changed, so nothing was held";
  EXPECT_EQ(report_.failure.kind, FailureKind::kCopyNotKept);
  EXPECT_EQ(report_.blockCopy.copyName[0], 0);
  char reason[512];
  DescribeStepReason(report_, reason, sizeof(reason));
  EXPECT_EQ(reason, "a copy of storage block 0 could not be written to " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, CopyFailureTest,
    ::testing::Values(
        CopyFailureCase{"NoFolder", "/home/user/.local/state/vkupdate", "No such file or directory",
                        SIZE_MAX, "/home/user/.local/state/vkupdate: No such file or directory"},
        CopyFailureCase{"FolderNotWritable", "/home/user/.local/state/vkupdate",
                        "Permission denied", SIZE_MAX,
                        "/home/user/.local/state/vkupdate: Permission denied"},
        CopyFailureCase{"DiskFull", "/home/user/.local/state/vkupdate", "", kStorageBlockSize - 1,
                        "/home/user/.local/state/vkupdate: No space left on device"},
        CopyFailureCase{"NoFolderNamed", "", "", SIZE_MAX,
                        "the program's data folder: the system names no folder for the "
                        "program's data"}),
    [](const auto& testCase) { return testCase.param.name; });

// Page 0's own write: sent again only after the recorder refused its set-up, so that nothing of
// the page can have been programmed; a failure that was mended leaves the step's record clean.
struct PageZeroCase {
  const char* name;
  std::vector<SimFailRule> fails;
  uint32_t faultAtExchange;  // 1-based; 0: none
  SimFaultKind faultKind;
  bool replaced;
  PageZeroOutcome outcome;
  int pageWrites;
  bool pageZeroAsRead;  // else: erased, or partly written
};

class PageZeroWriteTest : public BlockZeroTest,
                          public ::testing::WithParamInterface<PageZeroCase> {};

TEST_P(PageZeroWriteTest, LandsOrIsSaidNotTo) {
  const PageZeroCase& c = GetParam();
  recorder_->faults.failRules = c.fails;
  recorder_->faults.faultAtExchange = c.faultAtExchange;
  recorder_->faults.faultKind = c.faultKind;
  EXPECT_EQ(Replace(), c.replaced);
  EXPECT_EQ(report_.blockCopy.pageZero, c.outcome);
  EXPECT_EQ(CountRequests(*recorder_, kStorageWritePages), c.pageWrites);
  EXPECT_EQ(PageZero() == PageZeroBefore(), c.pageZeroAsRead);
  if (c.replaced && c.outcome == PageZeroOutcome::kWrittenBack) {
    EXPECT_EQ(report_.failure.kind, FailureKind::kNone) << "the mended refusal is not kept";
  }
  if (c.outcome == PageZeroOutcome::kNotWritten) {
    EXPECT_EQ(host_->data.files.count(kCopyNow), 1u) << "the copy that the line names is there";
  }
}

// The erase and its status come right after the block's read; page 0's set-up follows them.
constexpr uint32_t kPageZeroSetUp = kBlockReadExchanges + 3;

INSTANTIATE_TEST_SUITE_P(
    Writes, PageZeroWriteTest,
    ::testing::Values(
        PageZeroCase{"RefusedOnceThenWritten",
                     {{kStorageWritePages, 1}},
                     0,
                     SimFaultKind::kFail,
                     true,
                     PageZeroOutcome::kWrittenBack,
                     65,
                     true},
        PageZeroCase{"RefusedTwiceThenWritten",
                     {{kStorageWritePages, 1}, {kStorageWritePages, 2}},
                     0,
                     SimFaultKind::kFail,
                     true,
                     PageZeroOutcome::kWrittenBack,
                     66,
                     true},
        // Three sends in all; the boot loader's pages still land and are confirmed.
        PageZeroCase{"RefusedThreeTimes",
                     {{kStorageWritePages, 1}, {kStorageWritePages, 2}, {kStorageWritePages, 3}},
                     0,
                     SimFaultKind::kFail,
                     true,
                     PageZeroOutcome::kNotWritten,
                     66,
                     false},
        // Its set-up was accepted: the page may hold part of its data, and is not sent again.
        PageZeroCase{"TransferFailsAfterItsSetUp",
                     {},
                     kPageZeroSetUp + 1,
                     SimFaultKind::kFail,
                     true,
                     PageZeroOutcome::kNotWritten,
                     64,
                     false},
        // The transfer loop sends the missing byte after it, within the same announced page.
        PageZeroCase{"TransferOneByteShort",
                     {},
                     kPageZeroSetUp + 1,
                     SimFaultKind::kShort,
                     true,
                     PageZeroOutcome::kWrittenBack,
                     64,
                     true},
        PageZeroCase{"EveryPageWriteRefused",
                     {{kStorageWritePages, 0}},
                     0,
                     SimFaultKind::kFail,
                     false,
                     PageZeroOutcome::kNotWritten,
                     66,
                     false}),
    [](const auto& testCase) { return testCase.param.name; });

// Page 0's set-up reached the recorder, but its answer was lost: its bytes went out all the same,
// so the page may be programmed, and it is never sent again.
TEST_F(BlockZeroTest, APageZeroWhoseBytesWentOutIsNeverSentAgain) {
  DriverTap& tap = InstallDriverTap(&run_, recorder_.get());
  tap.writeSetUpAnswersLost = 1;
  EXPECT_TRUE(Replace());
  EXPECT_EQ(CountRequests(*recorder_, kStorageWritePages), 64);
  EXPECT_EQ(report_.blockCopy.pageZero, PageZeroOutcome::kNotWritten)
      << "the updater cannot know that it landed";
  EXPECT_EQ(PageZero(), PageZeroBefore());
}

// A page 0 lost by an earlier run comes back from the newest copy of this recorder's block that
// holds it; a copy of another recorder never does.
std::vector<uint8_t> BlockWithPageZero(const std::vector<uint8_t>& block, uint8_t fill) {
  std::vector<uint8_t> copy = block;
  std::memset(copy.data(), fill, kStoragePageSize);
  return copy;
}

TEST_F(BlockZeroTest, AnErasedPageZeroComesBackFromThisRecordersCopy) {
  const std::string earlier = "block0-ABCDE12345-20261201T101010Z.bin";
  host_->data.files[earlier] = BlockBefore();
  LosePageZero();
  ASSERT_TRUE(Replace());
  EXPECT_EQ(PageZero(), PageZeroBefore());
  EXPECT_EQ(report_.blockCopy.pageZero, PageZeroOutcome::kRestored);
  EXPECT_STREQ(report_.blockCopy.restoredFrom, earlier.c_str());
  // This run's own copy keeps the block as it found it: page 0 erased.
  const std::vector<uint8_t>& own = host_->data.files[kCopyNow];
  ASSERT_EQ(own.size(), kStorageBlockSize);
  EXPECT_EQ(own[0], 0xFF);
  EXPECT_EQ(own[kStoragePageSize - 1], 0xFF);
}

struct RestoreCase {
  const char* name;
  std::vector<std::pair<std::string, uint8_t>> copies;  // name, page 0's fill (0xFF: erased)
  uint8_t expectedFill;  // page 0 after the run: the chosen copy's fill, 0xFF when none
};

class RestoreChoiceTest : public BlockZeroTest,
                          public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreChoiceTest, TakesTheNewestCopyOfThisRecorderThatHoldsPageZero) {
  for (const auto& [name, fill] : GetParam().copies)
    host_->data.files[name] = BlockWithPageZero(BlockBefore(), fill);
  LosePageZero();
  ASSERT_TRUE(Replace());
  EXPECT_EQ(PageZero(), std::vector<uint8_t>(kStoragePageSize, GetParam().expectedFill));
  EXPECT_EQ(report_.blockCopy.pageZero, GetParam().expectedFill == 0xFF
                                            ? PageZeroOutcome::kWrittenBack
                                            : PageZeroOutcome::kRestored);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, RestoreChoiceTest,
    ::testing::Values(RestoreCase{"NoCopy", {}, 0xFF},
                      RestoreCase{"AnotherRecordersCopyNeverUsed",
                                  {{"block0-ABCDE1234-20261201T000000Z.bin", 0x11},
                                   {"block0-XABCDE12345-20261201T000000Z.bin", 0x22},
                                   {"block0-ABCDE123456-20261201T000000Z.bin", 0x33}},
                                  0xFF},
                      RestoreCase{"NewestOfTwo",
                                  {{"block0-ABCDE12345-20261201T000000Z.bin", 0x11},
                                   {"block0-ABCDE12345-20261202T000000Z.bin", 0x22}},
                                  0x22},
                      RestoreCase{"NewestWithinOneSecond",
                                  {{"block0-ABCDE12345-20261202T000000Z.bin", 0x11},
                                   {"block0-ABCDE12345-20261202T000000Z-10.bin", 0x33},
                                   {"block0-ABCDE12345-20261202T000000Z-2.bin", 0x22}},
                                  0x33},
                      RestoreCase{"ANewerCopyWithPageZeroErasedIsPassedOver",
                                  {{"block0-ABCDE12345-20261201T000000Z.bin", 0x11},
                                   {"block0-ABCDE12345-20261202T000000Z.bin", 0xFF}},
                                  0x11},
                      RestoreCase{"NamesOfAnotherFormAreNotCopies",
                                  {{"block0-ABCDE12345-20261201T000000Z.bin.part", 0x11},
                                   {"block0-ABCDE12345-2026120T000000Z.bin", 0x22},
                                   {"block0-ABCDE12345-20261201T000000Z-1.bin", 0x33},
                                   {"block0-ABCDE12345-20261201T000000Z-x.bin", 0x44}},
                                  0xFF}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(BlockZeroTest, ACopyThatIsNotAWholeBlockIsPassedOver) {
  std::vector<uint8_t> shortCopy = BlockWithPageZero(BlockBefore(), 0x11);
  shortCopy.resize(kStorageBlockSize - 1);
  host_->data.files["block0-ABCDE12345-20261202T000000Z.bin"] = shortCopy;
  host_->data.files["block0-ABCDE12345-20261201T000000Z.bin"] =
      BlockWithPageZero(BlockBefore(), 0x22);
  LosePageZero();
  ASSERT_TRUE(Replace());
  EXPECT_EQ(PageZero(), std::vector<uint8_t>(kStoragePageSize, 0x22));
}

TEST_F(BlockZeroTest, APartlyWrittenPageZeroComesBackWhole) {
  host_->data.files["block0-ABCDE12345-20261201T000000Z.bin"] = BlockBefore();
  LosePageZero();
  std::memcpy(recorder_->device.storage, blockBefore_, kStoragePageSize - 1);  // all but one byte
  SimNoteProgrammedPages(&recorder_->device);
  ASSERT_TRUE(Replace());
  EXPECT_EQ(PageZero(), PageZeroBefore());
  EXPECT_EQ(report_.blockCopy.pageZero, PageZeroOutcome::kRestored);
}

TEST_F(BlockZeroTest, APageZeroThatHoldsDataGoesBackAsRead) {
  // The recorder's own data changed since the copy: what it holds now is what goes back.
  host_->data.files["block0-ABCDE12345-20261201T000000Z.bin"] =
      BlockWithPageZero(BlockBefore(), 0x11);
  ASSERT_TRUE(Replace());
  EXPECT_EQ(PageZero(), PageZeroBefore());
  EXPECT_EQ(report_.blockCopy.pageZero, PageZeroOutcome::kWrittenBack);
  EXPECT_EQ(report_.blockCopy.restoredFrom[0], 0);
}

// A serial number with a byte that its copies' names replace: the name may stand for another
// recorder, so only a copy that the record of updates ties to this serial number is used.
RecorderIdentity IdentityWithSerial(const char* serial) {
  RecorderIdentity identity = IdentityAt(0x0100);
  std::memset(identity.serialBytesAsRead.bytes, 0, kSerialNumberSize);
  std::memcpy(identity.serialBytesAsRead.bytes, serial, std::strlen(serial));
  identity.serialNumber = identity.serialBytesAsRead;
  return identity;
}

std::string RecordLine(const char* serialHex, const std::string& copy) {
  return std::string("{\"time\":\"2026-12-01T00:00:00Z\",") + kJournalSerialHexField + serialHex +
         "\"," + kJournalCopyField + copy + "\"}\n";
}

struct TiedCopyCase {
  const char* name;
  std::string journal;
  uint8_t expectedFill;
};

class TiedCopyTest : public BlockZeroTest, public ::testing::WithParamInterface<TiedCopyCase> {};

const std::string kSlashCopy = "block0-AB_C-20261201T000000Z.bin";

TEST_P(TiedCopyTest, ANameThatMayStandForAnotherSerialNeedsTheRecord) {
  host_->data.files[kSlashCopy] = BlockWithPageZero(BlockBefore(), 0x5A);
  if (!GetParam().journal.empty())
    host_->data.files[kJournalName].assign(GetParam().journal.begin(), GetParam().journal.end());
  LosePageZero();
  ASSERT_TRUE(Replace(IdentityWithSerial("AB/C")));
  EXPECT_EQ(PageZero(), std::vector<uint8_t>(kStoragePageSize, GetParam().expectedFill));
}

INSTANTIATE_TEST_SUITE_P(
    Records, TiedCopyTest,
    ::testing::Values(TiedCopyCase{"NoRecord", "", 0xFF},
                      // "AB_C" names its copies alike: its line ties the copy to it, not to AB/C.
                      TiedCopyCase{"TiedToAnotherSerial", RecordLine("41425f43", kSlashCopy), 0xFF},
                      TiedCopyCase{"TiedToThisSerial",
                                   RecordLine("41425f43", "other.bin") + "not json\n" +
                                       RecordLine("41422f43", kSlashCopy),
                                   0x5A},
                      TiedCopyCase{"TheLineTiesAnotherCopy", RecordLine("41422f43", "other.bin"),
                                   0xFF}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(BlockZeroTest, AnUnreadSerialNumberTakesNoCopy) {
  host_->data.files["block0--20261201T000000Z.bin"] = BlockWithPageZero(BlockBefore(), 0x11);
  LosePageZero();
  ASSERT_TRUE(Replace(IdentityWithSerial("")));
  EXPECT_EQ(PageZero(), std::vector<uint8_t>(kStoragePageSize, 0xFF));
  EXPECT_EQ(host_->data.files.count("block0--" + kStampNow + ".bin"), 1u);
}

// Every byte of the serial number outside A-Z, a-z, 0-9 and '-' is '_' in a copy's name.
TEST(CopyNameTest, NoSerialNumberCanNameAPath) {
  struct {
    std::vector<uint8_t> serial;
    std::string name;
  } cases[] = {
      {{'A', 'b', '-', '0', '9', 'z', 'Z'}, "Ab-09zZ"},
      {{'.', '.', '/', '.', '.', '/', 'x'}, "______x"},
      {{'a', '\\', 'b', ':', 'c', ' ', '_'}, "a_b_c__"},
      {{0x01, 0x1F, 0x7F, 0x80, 0xC3, 0xA9, 0xFF}, "_______"},
      {std::vector<uint8_t>(21, 'Q'), std::string(21, 'Q')},
      {{'A', 0, 'B'}, "A"},
  };
  for (const auto& c : cases) {
    SerialNumber serial = {};
    std::memcpy(serial.bytes, c.serial.data(), c.serial.size());
    char name[kSerialNumberSize + 1];
    SerialForFileName(serial, name);
    EXPECT_EQ(name, c.name);
  }
}

TEST(UtcTimeTest, SecondsBecomeTheCivilDate) {
  struct {
    int64_t seconds;
    int64_t year;
    int month, day, hour, minute, second;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {951782400, 2000, 2, 29, 0, 0, 0},
      {1797120000 + 20 * 3600 + 61, 2026, 12, 13, 20, 1, 1},
      {4107542399, 2100, 2, 28, 23, 59, 59},
      {4107542400, 2100, 3, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const UtcTime t = UtcTimeOf(c.seconds);
    EXPECT_EQ(t.year, c.year) << c.seconds;
    EXPECT_EQ(t.month, c.month) << c.seconds;
    EXPECT_EQ(t.day, c.day) << c.seconds;
    EXPECT_EQ(t.hour, c.hour) << c.seconds;
    EXPECT_EQ(t.minute, c.minute) << c.seconds;
    EXPECT_EQ(t.second, c.second) << c.seconds;
  }
}

}  // namespace
