// The record of every update (one line of JSON in journal.jsonl for each run that sets out to
// change the recorder) and what the dialogue says on standard error about the copy of storage
// block 0 and its page 0, from whole runs in-process.
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "app/dialogue.h"
#include "app/update_record.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "tests/support/sim_fixture.h"
#include "update/block_copy.h"

namespace {

using RecordJson = nlohmann::json;

const std::string kFolder = "/home/user/.local/state/vkupdate";
const std::string kRunCopy = "block0-ABCDE12345-20261213T000000Z.bin";
// Keys of a whole update on the storage path, and on a path without a boot loader to replace.
const char kStorageKeys[] = "YLYx";  // also the code-memory method's
const char kFirmwareKeys[] = "YLx";

class UpdateRecordTest : public SimFixture {
 protected:
  int Run(const std::string& keys) {
    Keys(keys);
    return RunUpdater();
  }
  // The lines of the record, each checked to be whole.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const std::vector<uint8_t>& file = host_->data.files[kJournalName];
    std::string text(file.begin(), file.end());
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "a line without its line feed";
    return lines;
  }
  RecordJson OnlyLine() {
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) return RecordJson();
    return RecordJson::parse(lines[0]);
  }
};

TEST_F(UpdateRecordTest, AWholeUpdateAddsOneLineWithAllItDid) {
  ASSERT_EQ(Run(kStorageKeys), 0);
  const RecordJson expected = {
      {"time", "2026-12-13T00:00:00Z"},
      {"program", "vkupdate"},
      {"version", "1.3"},  // the banner's
      {"serial", "ABCDE12345"},
      {"serialHex", "41424344453132333435"},
      {"bootLoaderBefore", "1.0"},
      {"firmwareBefore", "1.3"},
      {"steps",
       {{{"step", "boot loader"}, {"method", "storage"}, {"outcome", "OK"}},
        {{"step", "firmware"}, {"outcome", "OK"}}}},
      {"bootLoaderAfter", "2.1"},
      {"firmwareAfter", "1.5"},
      {"copy", kRunCopy},
      {"pageZero", "written back"},
      {"restoredFrom", nullptr}};
  EXPECT_EQ(OnlyLine(), expected);
  EXPECT_EQ(host_->errors, "") << "a run that goes well adds nothing";
}

TEST_F(UpdateRecordTest, APathWithoutTheStorageMethodRecordsNoCopy) {
  recorder_->device.bootLoaderVersion = 0x0201;
  ASSERT_EQ(Run(kFirmwareKeys), 0);
  const RecordJson line = OnlyLine();
  EXPECT_EQ(line["steps"], RecordJson::parse(R"([{"step":"firmware","outcome":"OK"}])"));
  EXPECT_EQ(line["bootLoaderAfter"], "2.1") << "the boot loader it had";
  EXPECT_EQ(line["copy"], nullptr);
  EXPECT_EQ(line["pageZero"], nullptr);
  EXPECT_EQ(host_->data.files.size(), 1u) << "only the record";
}

TEST_F(UpdateRecordTest, ARunThatDeclinesAddsNoLine) {
  for (const char* keys : {"n", "Yn", "YLn"}) {
    SCOPED_TRACE(keys);
    host_->data.files.clear();
    host_->data.writes = 0;
    ResetSimRecorder(recorder_.get());
    ASSERT_EQ(Run(keys), 0);
    EXPECT_EQ(host_->data.writes, 0);
    EXPECT_TRUE(host_->data.files.empty());
  }
}

// A failed step's line carries its reason in the words of standard error's reason line.
struct FailedStepCase {
  const char* name;
  uint16_t bootLoader;
  std::vector<SimFailRule> fails;
  bool folderFull;
  std::string steps;  // the expected steps, as JSON
  RecordJson bootLoaderAfter;
  RecordJson copy;
  RecordJson pageZero;
};

class FailedStepTest : public UpdateRecordTest,
                       public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FailedStepTest, TheLineCarriesTheReason) {
  const FailedStepCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  recorder_->faults.failRules = c.fails;
  // A folder too small for the copy still takes the record's line.
  if (c.folderFull) host_->data.capacity = 4096;
  // The sample firmware needs boot loader 2.1: below it the boot loader's prompt comes too.
  ASSERT_EQ(Run(c.bootLoader < 0x0201 ? kStorageKeys : kFirmwareKeys), 0);
  const RecordJson line = OnlyLine();
  EXPECT_EQ(line["steps"], RecordJson::parse(c.steps));
  EXPECT_EQ(line["bootLoaderAfter"], c.bootLoaderAfter);
  EXPECT_EQ(line["firmwareAfter"], nullptr);
  EXPECT_EQ(line["copy"], c.copy);
  EXPECT_EQ(line["pageZero"], c.pageZero);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStepTest,
    ::testing::Values(
        FailedStepCase{"ReadBack",
                       0x0100,
                       {{kStorageReadPages, 2}},
                       false,
                       R"([{"step":"boot loader","method":"storage","outcome":"Failed",)"
                       R"("reason":"StorageReadPages (storage page 1) failed: refused by the )"
                       R"(recorder"}])",
                       nullptr,
                       kRunCopy,
                       "written back"},
        FailedStepCase{"CodeMemoryProgramming",
                       0x0200,
                       {{kWriteCodeMemory, 3}},
                       false,
                       R"([{"step":"boot loader","method":"code memory","outcome":"Failed",)"
                       R"("reason":"WriteCodeMemory (code page 0, chunk 2) failed: refused by )"
                       R"(the recorder"}])",
                       nullptr,
                       nullptr,
                       nullptr},
        FailedStepCase{"Firmware",
                       0x0201,
                       {{kFirmwareLoadDone, 1}},
                       false,
                       R"([{"step":"firmware","outcome":"Failed",)"
                       R"("reason":"FirmwareLoadDone failed: refused by the recorder"}])",
                       "2.1",
                       nullptr,
                       nullptr},
        FailedStepCase{"CopyNotKept",
                       0x0100,
                       {},
                       true,
                       R"([{"step":"boot loader","method":"storage","outcome":"Failed",)"
                       R"("reason":"a copy of storage block 0 could not be written to )"
                       R"(/home/user/.local/state/vkupdate: No space left on device"}])",
                       nullptr,
                       nullptr,
                       nullptr}),
    [](const auto& testCase) { return testCase.param.name; });

// The record cannot be added: said once on standard error, and the update is what it would be.
struct UnwritableRecordCase {
  const char* name;
  uint16_t bootLoader;
  std::string refusal;
  size_t capacity;
  std::string why;
};

class UnwritableRecordTest : public UpdateRecordTest,
                             public ::testing::WithParamInterface<UnwritableRecordCase> {};

TEST_P(UnwritableRecordTest, IsSaidOnceAndStopsNothing) {
  const UnwritableRecordCase& c = GetParam();
  auto clean = std::make_unique<SimRecorder>(*recorder_);
  clean->device.bootLoaderVersion = c.bootLoader;
  recorder_->device.bootLoaderVersion = c.bootLoader;
  host_->data.refusal = c.refusal;
  host_->data.capacity = c.capacity;
  const std::string keys = c.bootLoader < 0x0200 ? kStorageKeys : kFirmwareKeys;
  ASSERT_EQ(Run(keys), 0);
  EXPECT_EQ(host_->output.substr(host_->output.size() - (kStepOk + kPressAnyKey).size()),
            kStepOk + kPressAnyKey);
  EXPECT_EQ(host_->errors, "vkupdate: the record of this update could not be added to " + kFolder +
                               "/journal.jsonl: " + c.why + ".\n");
  EXPECT_EQ(host_->data.files.count(kJournalName), 0u);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnwritableRecordTest,
    ::testing::Values(UnwritableRecordCase{"Refused", 0x0201, "Permission denied", SIZE_MAX,
                                           "Permission denied"},
                      UnwritableRecordCase{"FullAfterTheCopy", 0x0100, "", kStorageBlockSize + 10,
                                           "No space left on device"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(UpdateRecordTest, AHostileSerialNumberStaysInItsField) {
  const char serial[] = "Q\"\\\n\x01\x7F\xC2\x9B\xFF\xC3\xA9Z\xC2\x9F\xC2\xA0";
  SetSimSerial(recorder_.get(), serial);
  ASSERT_EQ(Run(kStorageKeys), 0);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << "the serial number's line feed broke the line";
  const RecordJson line = RecordJson::parse(lines[0]);
  EXPECT_EQ(line["serial"], "Q\"\\\n\x01\x7F\xC2\x9B\xEF\xBF\xBD\xC3\xA9Z\xC2\x9F\xC2\xA0")
      << "text: UTF-8 kept, a byte that is not UTF-8 as U+FFFD";
  EXPECT_EQ(line["serialHex"], "51225c0a017fc29bffc3a95ac29fc2a0") << "the bytes themselves";
  // Every control character escaped on the line, the C1 ones up to U+009F included.
  EXPECT_NE(
      lines[0].find("Q\\\"\\\\\\u000a\\u0001\\u007f\\u009b\xEF\xBF\xBD\xC3\xA9Z\\u009f\xC2\xA0\""),
      std::string::npos)
      << lines[0];
  const std::string copy = "block0-Q__________Z____-20261213T000000Z.bin";
  EXPECT_EQ(line["copy"], copy);
  EXPECT_EQ(host_->data.files.count(copy), 1u);
  for (char c : lines[0]) {
    EXPECT_GE(static_cast<uint8_t>(c), 0x20) << "a control byte on the line";
    EXPECT_NE(static_cast<uint8_t>(c), 0x7F) << "a control byte on the line";
  }
}

// A request that ends the program first (at the hold's end, after the boot loader's outcome)
// adds the line then, with what was done so far; the run adds no second one.
TEST_F(UpdateRecordTest, ALineAddedBeforeAnEndByARequestIsTheRunsOnlyOne) {
  Keys(kStorageKeys);
  HostServices withEnd = Host();
  static bool ended = false;
  ended = false;
  // Stands for the platform's end by a request kept during the boot loader's step: the run's
  // hook is called there, and the program would end right after it.
  withEnd.giveBackWriteHold = [] {
    if (!ended) {
      ended = true;
      RunEndsByRequest();
    }
  };
  SetHostServices(&withEnd);
  ASSERT_EQ(RunUpdater(), 0);
  const RecordJson line = OnlyLine();
  EXPECT_EQ(line["steps"],
            RecordJson::parse(R"([{"step":"boot loader","method":"storage","outcome":"OK"}])"));
  EXPECT_EQ(line["bootLoaderAfter"], "2.1");
  EXPECT_EQ(line["firmwareAfter"], nullptr);
}

// A request that ends the program before any step showed its outcome (one kept from before, acted
// on as the first step takes the write hold): nothing was changed, and no line is added.
TEST_F(UpdateRecordTest, ARunEndedBeforeAnyOutcomeAddsNoLine) {
  Keys(kStorageKeys);
  HostServices withEnd = Host();
  static bool ended = false;
  ended = false;
  withEnd.takeWriteHold = [] {
    if (!ended) {
      ended = true;
      RunEndsByRequest();
    }
  };
  SetHostServices(&withEnd);
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(host_->data.files.count(kJournalName), 0u);
}

// What standard error says of the copy and of page 0, byte for byte.
struct PageZeroTextCase {
  const char* name;
  std::vector<SimFailRule> fails;
  std::string refusal;
  bool lostBefore;  // an earlier run left page 0 erased, and its copy is there
  std::string errors;
};

class PageZeroTextTest : public UpdateRecordTest,
                         public ::testing::WithParamInterface<PageZeroTextCase> {};

TEST_P(PageZeroTextTest, SaysWhatBecameOfPageZero) {
  const PageZeroTextCase& c = GetParam();
  recorder_->faults.failRules = c.fails;
  host_->data.refusal = c.refusal;
  if (c.lostBefore) {
    const std::vector<uint8_t> block(recorder_->device.storage,
                                     recorder_->device.storage + kStorageBlockSize);
    host_->data.files["block0-ABCDE12345-20261201T000000Z.bin"] = block;
    std::memset(recorder_->device.storage, 0xFF, kStoragePageSize);
    SimNoteProgrammedPages(&recorder_->device);
  }
  ASSERT_EQ(Run(kStorageKeys), 0);
  EXPECT_EQ(host_->errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PageZeroTextTest,
    ::testing::Values(
        PageZeroTextCase{"CopyNotKept",
                         {},
                         "Permission denied",
                         false,
                         "vkupdate: a copy of storage block 0 could not be written to " + kFolder +
                             ": Permission denied. Nothing on the recorder has changed; make room "
                             "there, or let the program write there, and run the updater "
                             "again.\nvkupdate: the record of this update could not be added to " +
                             kFolder + "/journal.jsonl: Permission denied.\n"},
        PageZeroTextCase{
            "NotWrittenBackTheStepOk",
            {{kStorageWritePages, 1}, {kStorageWritePages, 2}, {kStorageWritePages, 3}},
            "",
            false,
            PageZeroNotWrittenLine("vkupdate", kFolder + "/" + kRunCopy, true)},
        PageZeroTextCase{"NotWrittenBackTheStepFailed",
                         {{kStorageWritePages, 0}},
                         "",
                         false,
                         "vkupdate: StorageWritePages (storage page 0) failed: refused by the "
                         "recorder. Keep the recorder plugged in and run the updater again.\n" +
                             PageZeroNotWrittenLine("vkupdate", kFolder + "/" + kRunCopy, false)},
        PageZeroTextCase{
            "WrittenBackFromAnEarlierCopy",
            {},
            "",
            true,
            PageZeroRestoredLine("vkupdate", kFolder + "/block0-ABCDE12345-20261201T000000Z.bin")}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
