// The edges of the procedures that a small slip would move: keys that carry no character, the
// last compared byte of a read-back, transfers after failed set-ups, short pages, which image
// goes where, and what follows the last restart.
#include <cstring>

#include "app/dialogue.h"
#include "link/driver_link.h"
#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "tests/support/console_texts.h"
#include "tests/support/sim_fixture.h"
#include "update/boot_loader.h"
#include "update/images.h"

namespace {

// A tap between the link and the simulated recorder: it can alter what a read-back page brings
// and notes what happens around the restart requests.
struct Tap {
  uint32_t setUpFirstPage = 0;  // of the last storage read set-up
  uint32_t setUpPageCount = 0;
  int transfersSinceSetUp = 0;
  // A read-back of this single page has this byte flipped...
  int flipPage = -1;
  uint32_t flipOffset = 0;
  // ... or comes back with only 1000 bytes, its next transfer failing.
  int shortPage = -1;
  // Code memory as it stood at each restart request, and the opens since the last one.
  std::vector<std::vector<uint8_t>> codeAtRestart;
  uint64_t opensAtLastRestart = 0;
};

Tap gTap;

DriverResult TapOpen(const char* name, DriverHandle* handle) {
  return SimDriverSteps().open(name, handle);
}
DriverResult TapDescriptor(DriverHandle handle, uint8_t* descriptor) {
  return SimDriverSteps().readDescriptor(handle, descriptor);
}

DriverResult TapVendor(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                       uint16_t length) {
  SimRecorder* recorder = ActiveSimRecorder();
  const uint8_t request = UnpackVendorRequestBlock(block).request;
  if (request == kStorageReadPages && length == kStoragePageRequestSize) {
    gTap.setUpPageCount = ReadBigEndian32(buffer + 9);
    gTap.setUpFirstPage = ReadBigEndian32(buffer + 13);
    gTap.transfersSinceSetUp = 0;
  }
  if (request == kRestartRecorder) {
    gTap.codeAtRestart.emplace_back(recorder->codeMemory, recorder->codeMemory + 0x2A00);
  }
  const DriverResult result = SimDriverSteps().vendorRequest(handle, block, buffer, length);
  if (request == kRestartRecorder) gTap.opensAtLastRestart = recorder->opens;
  return result;
}

DriverResult TapBulkRead(DriverHandle handle, const uint8_t* pipe, uint8_t* buffer, uint32_t length,
                         uint32_t* done) {
  const bool single = gTap.setUpPageCount == 1;
  const int page = static_cast<int>(gTap.setUpFirstPage);
  const int transfer = gTap.transfersSinceSetUp++;
  if (single && page == gTap.shortPage && transfer > 0) return DriverResult::kRefused;
  const DriverResult result = SimDriverSteps().bulkRead(handle, pipe, buffer, length, done);
  if (single && page == gTap.flipPage && transfer == 0 && gTap.flipOffset < *done) {
    buffer[gTap.flipOffset] ^= 0x01;
  }
  if (single && page == gTap.shortPage && transfer == 0 && *done > 1000) *done = 1000;
  return result;
}

DriverResult TapBulkWrite(DriverHandle handle, const uint8_t* pipe, uint8_t* buffer,
                          uint32_t length, uint32_t* done) {
  return SimDriverSteps().bulkWrite(handle, pipe, buffer, length, done);
}
void TapClose(DriverHandle handle) {
  SimDriverSteps().close(handle);
}

const DriverSteps kTapSteps = {.open = TapOpen,
                               .readDescriptor = TapDescriptor,
                               .vendorRequest = TapVendor,
                               .bulkRead = TapBulkRead,
                               .bulkWrite = TapBulkWrite,
                               .close = TapClose};

class EdgeTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gTap = Tap{};
    SetDriverSteps(&kTapSteps);
  }
  // A new console for a second run on the recorder as the first one left it.
  void FreshConsole() {
    host_ = &InstallFakeHost();
    for (const char* name : {"FWC", "BRC", "BRC20"}) host_->resources[name] = ReadSampleImage(name);
    host_->msPerClockRead = 1;
  }
  std::string Tail(size_t size) const {
    const std::string& output = host_->output;
    return output.substr(output.size() < size ? 0 : output.size() - size);
  }
};

// Every extended key declines every prompt, also one whose second code is a letter's code.
struct ExtendedKeyCase {
  std::string name;
  uint8_t secondCode;
  size_t prompt;  // 0: the firmware offer, 1: the load confirmation, 2: the boot-loader offer
};

std::vector<ExtendedKeyCase> ExtendedKeyCases() {
  const std::pair<const char*, uint8_t> keys[] = {{"KeypadCentreIsNotL", 0x4C},
                                                  {"SecondCodeOfLowerL", 0x6C},
                                                  {"SecondCodeOfY", 0x59},
                                                  {"SecondCodeOfLowerY", 0x79},
                                                  {"F1", 0x3B}};
  const char* const prompts[] = {"AtTheOffer", "AtTheLoad", "AtTheBootLoader"};
  std::vector<ExtendedKeyCase> cases;
  for (const auto& [name, code] : keys)
    for (size_t prompt = 0; prompt < 3; ++prompt)
      cases.push_back({std::string(name) + prompts[prompt], code, prompt});
  return cases;
}

class ExtendedKeyTest : public EdgeTest, public ::testing::WithParamInterface<ExtendedKeyCase> {};

TEST_P(ExtendedKeyTest, DeclinesThePrompt) {
  const ExtendedKeyCase& c = GetParam();
  const std::string accepted = "yly";
  for (size_t i = 0; i < c.prompt; ++i) TypeKey(accepted[i]);
  TypeSpecialKey(c.secondCode);
  TypeKey(accepted[c.prompt]);  // what the decline must leave unread
  EXPECT_EQ(RunUpdater(), 0);
  EXPECT_EQ(host_->keyReads, static_cast<int>(c.prompt) + 2) << "both codes of the key, no more";
  EXPECT_EQ(recorder_->exchanges.size(), 3u) << "nothing sent after a declined prompt";
  EXPECT_EQ(host_->output.find("Replacing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, ExtendedKeyTest, ::testing::ValuesIn(ExtendedKeyCases()),
                         [](const auto& testCase) { return testCase.param.name; });

// The storage method compares image bytes 0 to 15359: read-back slot 7 holds page 8, whose first
// 576 bytes carry image bytes 14784 to 15359.
struct CompareEdgeCase {
  const char* name;
  int page;
  uint32_t offset;
  bool replaced;
};

class CompareEdgeTest : public EdgeTest, public ::testing::WithParamInterface<CompareEdgeCase> {};

TEST_P(CompareEdgeTest, OnlyTheImageBytesAreCompared) {
  const CompareEdgeCase& c = GetParam();
  UpdateImages images;
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images));
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0100, &images));
  gTap.flipPage = c.page;
  gTap.flipOffset = c.offset;
  EXPECT_EQ(ReplaceBootLoader(images, 0x0100, ShowOutcomeOnConsole), c.replaced);
  EXPECT_EQ(CountRequests(*recorder_, kConfirmBootLoader), c.replaced ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CompareEdgeTest,
                         ::testing::Values(CompareEdgeCase{"FirstImageByte", 1, 0, false},
                                           CompareEdgeCase{"LastImageByte15359", 8, 575, false},
                                           CompareEdgeCase{"FirstByteAfterTheImage", 8, 576, true},
                                           CompareEdgeCase{"PageNine", 9, 0, true}),
                         [](const auto& testCase) { return testCase.param.name; });

// A compared page that comes back short is not verified, even though its slot may still hold the
// right bytes; a short page beyond the compared range is read back but plays no part.
struct ShortPageCase {
  const char* name;
  int page;
  bool replaced;
};

class ShortPageTest : public EdgeTest, public ::testing::WithParamInterface<ShortPageCase> {};

TEST_P(ShortPageTest, CountsOnlyWithinTheComparedRange) {
  UpdateImages images;
  ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images));
  ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), 0x0100, &images));
  gTap.shortPage = GetParam().page;
  EXPECT_EQ(ReplaceBootLoader(images, 0x0100, ShowOutcomeOnConsole), GetParam().replaced);
  EXPECT_EQ(CountRequests(*recorder_, kConfirmBootLoader), GetParam().replaced ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, ShortPageTest,
                         ::testing::Values(ShortPageCase{"PageOne", 1, false},
                                           ShortPageCase{"PageEight", 8, false},
                                           ShortPageCase{"PageNine", 9, true},
                                           ShortPageCase{"PageSixtyThree", 63, true}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST_F(EdgeTest, APageWriteStillSendsItsTransferAfterAFailedSetUp) {
  recorder_->failRules = {{kStorageWritePages, 1}};
  uint8_t page[kStoragePageSize];
  std::memset(page, 0x5A, sizeof(page));
  EXPECT_FALSE(WriteStoragePage(page, 9));
  ASSERT_EQ(recorder_->exchanges.size(), 2u);
  EXPECT_FALSE(recorder_->exchanges[0].ok);
  EXPECT_EQ(recorder_->exchanges[1].op, SimExchange::kBulkWrite);
  EXPECT_EQ(recorder_->exchanges[1].pipe, kWritePipe);
  EXPECT_EQ(recorder_->exchanges[1].length, kStoragePageSize);
}

TEST(StorageRecordBytes, ReservedBytesAreZeroWhateverTheBufferHeld) {
  uint8_t bytes[kStoragePageRequestSize];
  std::memset(bytes, 0xA5, sizeof(bytes));
  PackStoragePageRequest({0, kStoragePageSize, 1, 1, 1, 9, 0}, bytes);
  EXPECT_EQ(bytes[5], 0);
  EXPECT_EQ(bytes[6], 0);
}

TEST_F(EdgeTest, TheEraseOfTheHighestBlockCarriesItsWholeFirstPage) {
  (void)EraseStorageBlock(0, 65535);  // the simulated storage has no such block
  ASSERT_GE(recorder_->exchanges.size(), 1u);
  EXPECT_EQ(recorder_->exchanges[0].request, kStorageEraseBlock);
  EXPECT_EQ(recorder_->exchanges[0].data, (std::vector<uint8_t>{0x00, 0x00, 0x3F, 0xFF, 0xC0}));
}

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

TEST_F(EdgeTest, StorageGetsTheStorageImage) {
  ASSERT_NE(ReadSampleImage("BRC"), ReadSampleImage("BRC20")) << "the samples must differ";
  recorder_->bootLoaderVersion = 0x01FF;
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::vector<uint8_t> expected = CompletedBootLoader("BRC", host_->resources["FWC"]);
  EXPECT_EQ(0, std::memcmp(recorder_->storage + kStoragePageSize, expected.data(), 15360));
  EXPECT_EQ(recorder_->bootLoaderVersion, 0x0201);
}

TEST_F(EdgeTest, CodeMemoryGetsTheCodeMemoryImage) {
  recorder_->bootLoaderVersion = 0x0200;
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  // Restart requests: the entry, the one after programming the boot loader, then the firmware's.
  ASSERT_GE(gTap.codeAtRestart.size(), 2u);
  const std::vector<uint8_t> expected = CompletedBootLoader("BRC20", host_->resources["FWC"]);
  EXPECT_EQ(gTap.codeAtRestart[1],
            std::vector<uint8_t>(expected.begin(), expected.begin() + 0x2A00));
}

TEST_F(EdgeTest, NothingWaitsForTheLastRestart) {
  recorder_->bootLoaderVersion = 0x0201;
  recorder_->restartAbsentOpens = 50;
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::string end = kReplacingFirmware + kStepOk + kPressAnyKey;
  EXPECT_EQ(Tail(end.size()), end);
  EXPECT_EQ(recorder_->exchanges.back().request, kRestartRecorder);
  EXPECT_EQ(recorder_->opens, gTap.opensAtLastRestart) << "no presence test after the last restart";
}

// A failed request of an entry to the boot loader is not examined; the programming that follows
// shows whether the recorder entered its boot loader.
struct EntryCase {
  const char* name;
  uint16_t bootLoader;
  std::string outcome;
};

class EntryFailureTest : public EdgeTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryFailureTest, TheProgrammingFailsAndARerunRecovers) {
  const EntryCase& c = GetParam();
  recorder_->bootLoaderVersion = c.bootLoader;
  recorder_->failRules = {{kEraseCodePage, 1}};  // the entry's erase of page 0x0200
  Keys(c.bootLoader < 0x0201 ? "yly " : "yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_EQ(Tail(c.outcome.size() + kPressAnyKey.size()), c.outcome + kPressAnyKey);
  EXPECT_EQ(CountRequests(*recorder_, kRestartRecorder), 1) << "the restart is sent all the same";
  EXPECT_EQ(CountRequests(*recorder_, kFirmwareLoadDone), 0);

  recorder_->failRules.clear();
  recorder_->exchanges.clear();
  FreshConsole();
  Keys(c.bootLoader < 0x0201 ? "yly " : "yl ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::string end = kReplacingFirmware + kStepOk + kPressAnyKey;
  EXPECT_EQ(Tail(end.size()), end);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryFailureTest,
    ::testing::Values(EntryCase{"BootLoaderStep", 0x0200, kReplacingBootLoader + kStepFailed},
                      EntryCase{"FirmwareStep", 0x0201, kReplacingFirmware + kStepFailed}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
