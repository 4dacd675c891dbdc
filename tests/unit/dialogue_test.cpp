// Whole runs in-process: every end of the dialogue, the decisions and what the recorder is left at.
#include <algorithm>

#include "app/dialogue.h"
#include "link/driver_link.h"
#include "protocol/command_set.h"
#include "tests/support/console_texts.h"
#include "tests/support/sim_fixture.h"

namespace {

const std::string kConfirm = kWarning + kLoadPrompt;
const std::string kUpgrade = kUpgradeNeeded + BootLoaderPrompt("1.0", "2.1");

struct EndCase {
  const char* name;
  std::vector<uint16_t> keys;  // console codes
  std::vector<SimFailRule> fails;
  uint8_t confirmReply;
  std::string afterIdentification;
  size_t exchanges;  // 0: only the three identification requests
  int keyReads;
  std::string errors = "";  // the reason line of a failed step
};

class DialogueEndTest : public SimFixture, public ::testing::WithParamInterface<EndCase> {
 protected:
  void RunAndCheck();
};

TEST_P(DialogueEndTest, PrintsExactlyTheEndsMessages) {
  RunAndCheck();
}

// A console that closes with the program changes none of these ends: each either waited for its
// key or was ended by one.
TEST_P(DialogueEndTest, OnAConsoleOfItsOwnTheEndsStayAsTheyAre) {
  host_->consoleClosesAtEnd = true;
  RunAndCheck();
}

void DialogueEndTest::RunAndCheck() {
  const EndCase& c = GetParam();
  host_->keyCodes.assign(c.keys.begin(), c.keys.end());
  host_->codeWhenNoKeys = 'z';
  recorder_->faults.failRules = c.fails;
  recorder_->device.confirmBootLoaderReply = c.confirmReply;
  EXPECT_EQ(RunUpdater(), 0);
  EXPECT_EQ(host_->output, kIdentified + c.afterIdentification);
  EXPECT_EQ(host_->keyReads, c.keyReads);
  if (c.exchanges == 0) {
    EXPECT_EQ(recorder_->log.exchanges.size(), 3u) << "a declined prompt leaves the recorder alone";
  } else {
    EXPECT_EQ(recorder_->log.exchanges.size(), c.exchanges);
  }
  EXPECT_EQ(host_->errors, c.errors);
}

// The storage method's exchanges: 10 + 2 + 128 + 126 + 1; the firmware's: 2 + 189 + 5.
constexpr size_t kIdentification = 3;
constexpr size_t kStorageMethod = 10 + 2 + 128 + 126 + 1;
constexpr size_t kFirmware = 2 + 189 + 5;

INSTANTIATE_TEST_SUITE_P(
    Ends, DialogueEndTest,
    ::testing::Values(
        EndCase{"OfferDeclined", {'n'}, {}, 1, kOffer, 0, 1},
        EndCase{"OfferDeclinedByL", {'l'}, {}, 1, kOffer, 0, 1},
        EndCase{"OfferDeclinedByF1", {0, 0x3B}, {}, 1, kOffer, 0, 2},
        EndCase{"OfferDeclinedByCtrlC", {3}, {}, 1, kOffer, 0, 1},
        EndCase{"LoadNotConfirmedByY", {'y', 'y'}, {}, 1, kOffer + kConfirm, 0, 2},
        EndCase{
            "BootLoaderOfferDeclined", {'Y', 'L', 'l'}, {}, 1, kOffer + kConfirm + kUpgrade, 0, 3},
        EndCase{"BootLoaderReplacementFailed",
                {'y', 'l', 'y', 'k'},
                {},
                0,
                kOffer + kConfirm + kUpgrade + kReplacingBootLoader + kStepFailed + kPressAnyKey,
                kIdentification + kStorageMethod,
                4,
                "vkupdate: the recorder did not confirm its new boot loader. " + kRunAgain},
        EndCase{"FirmwareReplacementFailed",
                {'y', 'l', 'y', 'k'},
                {{kFirmwareLoadDone, 0}},
                1,
                kOffer + kConfirm + kUpgrade + kReplacingBootLoader + kStepOk + kReplacingFirmware +
                    kStepFailed + kPressAnyKey,
                kIdentification + kStorageMethod + 2 + 189 + 1,
                4,
                "vkupdate: FirmwareLoadDone failed: refused by the recorder. " + kRunAgain},
        EndCase{"FirmwareReplaced",
                {'Y', 'L', 'Y', 'k'},
                {},
                1,
                kOffer + kConfirm + kUpgrade + kReplacingBootLoader + kStepOk + kReplacingFirmware +
                    kStepOk + kPressAnyKey,
                kIdentification + kStorageMethod + kFirmware,
                4}),
    [](const auto& testCase) { return testCase.param.name; });

class DialogueTest : public SimFixture {
 protected:
  std::vector<int> Codes() const {
    std::vector<int> codes;
    for (auto [code, value] : RequestLog(*recorder_)) codes.push_back(code);
    return codes;
  }
};

TEST_F(DialogueTest, AFullRunLeavesTheRecorderAtTheNewVersions) {
  host_->programPath = "/srv/updates/vkupdate-1.5";
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0201);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
  char serial[22];
  SimSerialText(*recorder_, serial);
  EXPECT_STREQ(serial, "ABCDEW12345");
  // Every image came from the program file that the host named, none from elsewhere.
  EXPECT_EQ(host_->resourcePaths, std::set<std::string>{"/srv/updates/vkupdate-1.5"});
}

// A restart that keeps the recorder off the bus past 5 s is announced on standard error, on a
// line of its own beside the open "Replacing firmware..." line; a quicker one is not. Standard
// output is the same either way.
struct NoticeCase {
  const char* name;
  uint32_t absentTests;  // presence tests that a restarting recorder stays away (1 ms each)
  size_t notices;        // the firmware replacement waits for two restarts
};

void PrintTo(const NoticeCase& c, std::ostream* os) {
  *os << c.name;
}

class LongRestartTest : public DialogueTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(LongRestartTest, SpeaksOnlyAfterFiveSeconds) {
  const NoticeCase& c = GetParam();
  recorder_->device.bootLoaderVersion = 0x0201;
  recorder_->presence.restartAbsentPolls = c.absentTests;
  host_->msPerClockRead = 0;  // only the wait's pauses move the clock: 1 ms per presence test
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_EQ(host_->output, kBanner + Identification("2.1", "1.3", "ABCDE12345") + kOffer +
                               kConfirm + kReplacingFirmware + kStepOk + kPressAnyKey);
  std::string errors = host_->errors;
  size_t notices = 0;
  const std::string start = "\n" + kRestartNoticeStart;
  while (errors.rfind(start, 0) == 0) {
    const size_t end = errors.find(" s more.\n");
    ASSERT_NE(end, std::string::npos) << host_->errors;
    const int seconds = std::stoi(errors.substr(start.size(), end - start.size()));
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, 115) << "at most what is left of both phases";
    errors.erase(0, end + 9);
    ++notices;
  }
  EXPECT_EQ(errors, "") << host_->errors;
  EXPECT_EQ(notices, c.notices);
}

INSTANTIATE_TEST_SUITE_P(RestartWaits, LongRestartTest,
                         ::testing::Values(NoticeCase{"Quick", 3, 0},
                                           NoticeCase{"JustUnderFiveSeconds", 4990, 0},
                                           NoticeCase{"PastFiveSeconds", 6000, 2}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The notice is the run's own: a long restart wait after the run has ended says nothing.
TEST_F(DialogueTest, ARestartWaitAfterTheRunSaysNothing) {
  recorder_->device.bootLoaderVersion = 0x0201;
  Keys("n");  // the offer declined: the run ends without a restart
  ASSERT_EQ(RunUpdater(), 0);
  ASSERT_EQ(host_->errors, "");
  recorder_->presence.restartAbsentPolls = 6000;
  host_->msPerClockRead = 0;
  (void)RestartRecorder();
  EXPECT_EQ(WaitForRestart(), RestartOutcome::kBack);
  EXPECT_EQ(host_->errors, "");
}

struct MethodCase {
  const char* name;
  uint16_t bootLoader;
  const char* shown;
  bool storage;
};

class MethodTest : public DialogueTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(MethodTest, TheBootLoaderVersionPicksTheMethod) {
  const MethodCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(host_->output.find(BootLoaderPrompt(c.shown, "2.1")), std::string::npos);
  EXPECT_NE(host_->output.find(kReplacingBootLoader + kStepOk + kReplacingFirmware + kStepOk),
            std::string::npos);
  const std::vector<int> codes = Codes();
  EXPECT_EQ(CountRequests(*recorder_, kStorageEraseBlock), c.storage ? 1 : 0);
  EXPECT_EQ(CountRequests(*recorder_, kWriteCodeMemory), c.storage ? 168 : 2 * 168);
  if (!c.storage) {
    // Entry erase and restart, 189 programming requests, then the dialogue's own restart.
    EXPECT_EQ(codes[3], kEraseCodePage);
    EXPECT_EQ(codes[4], kRestartRecorder);
    EXPECT_EQ(codes[5 + 189], kRestartRecorder);
    EXPECT_EQ(codes[6 + 189], kEraseCodePage) << "then the firmware replacement begins";
  } else {
    EXPECT_EQ(CountRequests(*recorder_, kRestartRecorder), 3) << "no restart request after storage";
  }
  EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0201);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodTest,
                         ::testing::Values(MethodCase{"OnePoint255", 0x01FF, "1.255", true},
                                           MethodCase{"TwoPointZero", 0x0200, "2.0", false}),
                         [](const auto& testCase) { return testCase.param.name; });

struct NoUpgradeCase {
  const char* name;
  uint16_t bootLoader;
};

class NoUpgradeTest : public DialogueTest, public ::testing::WithParamInterface<NoUpgradeCase> {};

TEST_P(NoUpgradeTest, ABootLoaderNewEnoughGoesStraightToTheFirmware) {
  recorder_->device.bootLoaderVersion = GetParam().bootLoader;
  Keys("YL ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::string tail = kOffer + kConfirm + kReplacingFirmware + kStepOk + kPressAnyKey;
  ASSERT_GE(host_->output.size(), tail.size());
  EXPECT_EQ(host_->output.substr(host_->output.size() - tail.size()), tail);
  EXPECT_EQ(recorder_->log.exchanges.size(), kIdentification + kFirmware);
}

INSTANTIATE_TEST_SUITE_P(Versions, NoUpgradeTest,
                         ::testing::Values(NoUpgradeCase{"Equal", 0x0201},
                                           NoUpgradeCase{"Newer", 0x0300}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST_F(DialogueTest, KeysTypedAheadAnswerThePromptsInTurn) {
  // Everything typed before the prompts appear stays queued; nothing is flushed.
  Keys("yLyQ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_TRUE(host_->keyCodes.empty());
  EXPECT_EQ(host_->output.substr(host_->output.size() - kPressAnyKey.size()), kPressAnyKey);
}

// The recorder's memories, to show that a run refused before its first prompt changed nothing.
struct RecorderMemory {
  std::vector<uint8_t> storage;
  std::vector<uint8_t> code;
};

RecorderMemory MemoryOf(const SimRecorder& r) {
  return {{r.device.storage, r.device.storage + sizeof(r.device.storage)},
          {r.device.codeMemory, r.device.codeMemory + sizeof(r.device.codeMemory)}};
}

// No key read, nothing but the identification's reads sent, and both memories as they were.
void ExpectOnlyIdentified(const SimRecorder& r, const RecorderMemory& before,
                          const FakeHost& host) {
  EXPECT_EQ(host.keyReads, 0);
  ASSERT_EQ(r.log.exchanges.size(), kIdentification);
  for (const SimExchange& e : r.log.exchanges) EXPECT_EQ(e.direction, 1) << "a write was sent";
  EXPECT_TRUE(std::equal(before.storage.begin(), before.storage.end(), r.device.storage));
  EXPECT_TRUE(std::equal(before.code.begin(), before.code.end(), r.device.codeMemory));
}

// A damaged image, or a program file that cannot be read, stops the run after the identification
// and before the first prompt, with exit code 3 and a line for each image at fault on standard
// error; no key is read and nothing but the identification reaches the recorder.
struct DamageCase {
  const char* name;
  const char* image;
  long size;  // -1: missing from the program
  bool programUnreadable;
  const char* message;
};

class DamagedImageTest : public SimFixture, public ::testing::WithParamInterface<DamageCase> {
 protected:
  void Damage(const DamageCase& c) {
    if (c.programUnreadable) {
      host_->resourcesUnreadable = true;
    } else if (c.size < 0) {
      host_->resources.erase(c.image);
    } else {
      host_->resources[c.image].resize(static_cast<size_t>(c.size));
    }
  }
};

TEST_P(DamagedImageTest, StopsTheRunBeforeTheFirstPromptWithNothingWritten) {
  const DamageCase& c = GetParam();
  Damage(c);
  const RecorderMemory before = MemoryOf(*recorder_);
  Keys("YLYY");
  EXPECT_EQ(RunUpdater(), kExitImagesUnreadable);
  EXPECT_EQ(host_->output, kIdentified) << "no prompt after the identification";
  EXPECT_EQ(host_->errors, c.message);
  ExpectOnlyIdentified(*recorder_, before, *host_);
}

// Where the console closes with the program (a Windows console of its own), the message stays on
// screen: "Press any key to exit." follows it on standard error and one whole key is read.
TEST_P(DamagedImageTest, OnAConsoleOfItsOwnTheMessageWaitsForAKey) {
  const DamageCase& c = GetParam();
  host_->consoleClosesAtEnd = true;
  Damage(c);
  TypeSpecialKey(0x3B);  // F1: both of its codes are taken
  Keys("Y");
  EXPECT_EQ(RunUpdater(), kExitImagesUnreadable);
  EXPECT_EQ(host_->output, kIdentified) << "standard output is unchanged";
  EXPECT_EQ(host_->errors, std::string(c.message) + kPressAnyKey);
  EXPECT_EQ(host_->keyReads, 2);
  EXPECT_EQ(host_->keyCodes.size(), 1u) << "one key only";
  EXPECT_EQ(recorder_->log.exchanges.size(), kIdentification);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedImageTest,
    ::testing::Values(
        DamageCase{"FirmwareMissing", "FWC", -1, false,
                   "Error: the update image \"FWC\" is missing from the program.\n"},
        DamageCase{"OldBootLoaderMissing", "BRC", -1, false,
                   "Error: the update image \"BRC\" is missing from the program.\n"},
        DamageCase{"NewBootLoaderMissing", "BRC20", -1, false,
                   "Error: the update image \"BRC20\" is missing from the program.\n"},
        DamageCase{"FirmwareOneByteShort", "FWC", 16383, false,
                   "Error: the update image \"FWC\" is shorter than 16384 bytes.\n"},
        DamageCase{"OldBootLoaderEmpty", "BRC", 0, false,
                   "Error: the update image \"BRC\" is shorter than 16384 bytes.\n"},
        DamageCase{"NewBootLoaderOneByteShort", "BRC20", 16383, false,
                   "Error: the update image \"BRC20\" is shorter than 16384 bytes.\n"},
        DamageCase{"NewBootLoaderFarTooShort", "BRC20", 100, false,
                   "Error: the update image \"BRC20\" is shorter than 16384 bytes.\n"},
        DamageCase{"ProgramUnreadable", "FWC", 0, true,
                   "Error: cannot read the update image \"FWC\" from the program file.\n"
                   "Error: cannot read the update image \"BRC\" from the program file.\n"
                   "Error: cannot read the update image \"BRC20\" from the program file.\n"}),
    [](const auto& testCase) { return testCase.param.name; });

// One byte flipped in an image after the build, or in the record of their digests: the run stops
// after the identification and before the first prompt, with exit code 3 and a line naming each
// image at fault; nothing but the identification reaches the recorder. The model is given the same
// damaged images (it confirms the storage boot loader that they make), so the refusal is the
// updater's own: with a record made from the damaged images the same run goes through.
std::string DamagedLine(const std::string& image) {
  return "Error: the update image \"" + image +
         "\" is damaged: its SHA-256 digest is not the one recorded for it. Get the updater "
         "again.\n";
}
std::string UncheckedLine(const std::string& image) {
  return "Error: the update image \"" + image +
         "\" cannot be checked: its digest is missing from the record or damaged there. Get the "
         "updater again.\n";
}
std::string NoRecordLine(const std::string& image) {
  return "Error: the update image \"" + image +
         "\" cannot be checked: the program carries no record of the images' digests. Get the "
         "updater again.\n";
}

struct DigestCase {
  const char* name;
  const char* damaged;  // an image, "SHA256SUMS" (the record), or "none" (no record at all)
  size_t offset;
  uint8_t flip;  // XORed into the byte
  uint16_t bootLoader;
  const char* bootLoaderShown;
  std::string errors;
};

void PrintTo(const DigestCase& c, std::ostream* out) {
  *out << c.name;
}

class DigestCheckTest : public SimFixture, public ::testing::WithParamInterface<DigestCase> {
 protected:
  // A new run whose program carries these images and this record; the model reads the images.
  void StartWith(const ImageSet& images, const std::string& record, bool recordMissing) {
    recorder_ = std::make_unique<SimRecorder>();
    ResetSimRecorder(recorder_.get());
    recorder_->device.bootLoaderVersion = GetParam().bootLoader;
    host_ = &StartInProcessRun(&run_, recorder_.get(), images, 1);
    host_->digestRecord = record;
    host_->digestRecordMissing = recordMissing;
    Keys("YLYY");
  }
};

TEST_P(DigestCheckTest, ADamagedImageOrRecordStopsTheRunBeforeTheFirstPrompt) {
  const DigestCase& c = GetParam();
  ImageSet images = SampleImages();
  std::string record = DigestRecordOf(images);
  const std::string damaged = c.damaged;
  if (damaged == "SHA256SUMS") {
    ASSERT_LT(c.offset, record.size());
    record[c.offset] = static_cast<char>(record[c.offset] ^ c.flip);
  } else if (damaged != "none") {
    images[damaged][c.offset] ^= c.flip;
  }
  StartWith(images, record, damaged == "none");
  const RecorderMemory before = MemoryOf(*recorder_);

  EXPECT_EQ(RunUpdater(), kExitImagesUnreadable);
  EXPECT_EQ(host_->output, kBanner + Identification(c.bootLoaderShown, "1.3", "ABCDE12345"))
      << "no prompt after the identification";
  EXPECT_EQ(host_->errors, c.errors);
  ExpectOnlyIdentified(*recorder_, before, *host_);

  if (damaged == "SHA256SUMS" || damaged == "none") return;
  // Built from the damaged images, the program would have written them: the model takes them.
  StartWith(images, DigestRecordOf(images), false);
  EXPECT_EQ(RunUpdater(), kExitDone);
  const std::string end = kReplacingFirmware + kStepOk + kPressAnyKey;
  ASSERT_GE(host_->output.size(), end.size());
  EXPECT_EQ(host_->output.substr(host_->output.size() - end.size()), end) << host_->output;
  EXPECT_EQ(host_->errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DigestCheckTest,
    ::testing::Values(
        DigestCase{"FirmwareInTheCodeMemorySpan", "FWC", 0x0100, 0x01, 0x0201, "2.1",
                   DamagedLine("FWC")},
        DigestCase{"FirmwareBlockCopiedIntoTheBootLoader", "FWC", 0x3000, 0x01, 0x0100, "1.0",
                   DamagedLine("FWC")},
        DigestCase{"FirmwareUnusedTail", "FWC", 0x3FFF, 0x80, 0x0201, "2.1", DamagedLine("FWC")},
        DigestCase{"OldBootLoaderForStorage", "BRC", 0x0200, 0x01, 0x0100, "1.0",
                   DamagedLine("BRC")},
        DigestCase{"OldBootLoaderOutsideTheStorageImage", "BRC", 0x3E00, 0x01, 0x0100, "1.0",
                   DamagedLine("BRC")},
        DigestCase{"NewBootLoaderForCodeMemory", "BRC20", 0x0200, 0x01, 0x0200, "2.0",
                   DamagedLine("BRC20")},
        DigestCase{"NewBootLoaderOutsideTheCodeMemorySpan", "BRC20", 0x2A00, 0x10, 0x0200, "2.0",
                   DamagedLine("BRC20")},
        DigestCase{"BootLoaderThatThisRunWouldNotWrite", "BRC20", 0x0000, 0xFF, 0x0201, "2.1",
                   DamagedLine("BRC20")},
        DigestCase{"RecordDigitOfTheFirmware", "SHA256SUMS", 0, 0x01, 0x0100, "1.0",
                   DamagedLine("FWC")},
        DigestCase{"RecordDigitOfTheOldBootLoaderNoLongerADigit", "SHA256SUMS", 70 + 5, 0x40,
                   0x0100, "1.0", UncheckedLine("BRC")},
        DigestCase{"RecordNameOfTheNewBootLoader", "SHA256SUMS", 140 + 66 + 4, 0x01, 0x0201, "2.1",
                   UncheckedLine("BRC20")},
        DigestCase{"RecordLineFeedBetweenTwoLines", "SHA256SUMS", 69, 0x01, 0x0100, "1.0",
                   UncheckedLine("FWC") + UncheckedLine("BRC")},
        DigestCase{"RecordMissing", "none", 0, 0, 0x0100, "1.0",
                   NoRecordLine("FWC") + NoRecordLine("BRC") + NoRecordLine("BRC20")}),
    [](const auto& testCase) { return testCase.param.name; });

// The images are checked once, before the first prompt; a boot-loader image read again after the
// prompts must still be the one checked (a folder of images can change in between).
TEST_F(DialogueTest, ABootLoaderImageChangedAfterTheCheckIsNotWritten) {
  host_->onKeyRead = [] {
    TheFakeHost().resources["BRC"][0x0200] =
        static_cast<uint8_t>(~SampleImages().at("BRC")[0x0200]);
  };
  Keys("YLYY");
  EXPECT_EQ(RunUpdater(), kExitImagesUnreadable);
  EXPECT_EQ(host_->output, kIdentified + kOffer + kConfirm);
  EXPECT_EQ(host_->errors, DamagedLine("BRC"));
  ASSERT_EQ(recorder_->log.exchanges.size(), kIdentification);
}

TEST_F(DialogueTest, TheHighestOfferedVersionIsShownAsItStands) {
  host_->resources["FWC"] = MakeScrambledFirmware(0xFFFF, 0x0000);
  Keys("n");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_EQ(host_->output, kIdentified + FirmwarePrompt("255.255"));
}

TEST_F(DialogueTest, ARequiredVersionEqualToTheCurrentOneNeedsNoUpgrade) {
  host_->resources["FWC"] = MakeScrambledFirmware(0x0000, 0xFFFF);
  recorder_->device.bootLoaderVersion = 0xFFFF;
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(host_->output.find(FirmwarePrompt("0.0")), std::string::npos);
  EXPECT_EQ(host_->output.find("upgrade Boot Loader"), std::string::npos)
      << "a required version equal to the current one needs no upgrade";
}

}  // namespace

namespace {

// A restart that never comes: the wait gives up, the step fails and nothing more is sent.
struct NoRestartCase {
  const char* name;
  uint16_t bootLoader;
  std::vector<SimFailRule> fails;  // a failed restart or confirmation: the recorder stays on
  std::string outcome;             // the result lines after the prompts
  size_t exchanges;
};

class NoRestartTest : public DialogueTest, public ::testing::WithParamInterface<NoRestartCase> {};

TEST_P(NoRestartTest, AWaitThatGivesUpFailsTheStepAndARerunRecovers) {
  const NoRestartCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  recorder_->faults.failRules = c.fails;
  const bool upgrade = c.bootLoader < 0x0201;
  Keys(upgrade ? "yly " : "yl ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::string tail = c.outcome + kPressAnyKey;
  ASSERT_GE(host_->output.size(), tail.size());
  EXPECT_EQ(host_->output.substr(host_->output.size() - tail.size()), tail);
  EXPECT_EQ(recorder_->log.exchanges.size(), c.exchanges) << "nothing is sent after the wait";
  EXPECT_EQ(host_->keyReads, upgrade ? 4 : 3);
  EXPECT_GE(host_->nowMs, kRestartPhaseLimitMs);

  // Run again without the fault, from what the failed run left.
  recorder_->faults.failRules.clear();
  recorder_->log.exchanges.clear();
  InstallFakeHost().resources = {{"FWC", ReadSampleImage("FWC")},
                                 {"BRC", ReadSampleImage("BRC")},
                                 {"BRC20", ReadSampleImage("BRC20")}};
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(TheFakeHost().output.find(kReplacingFirmware + kStepOk), std::string::npos);
  EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0201);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, NoRestartTest,
    ::testing::Values(
        // The storage boot loader's confirmation is lost: the recorder never restarts into it.
        NoRestartCase{"StorageConfirmationLost",
                      0x0100,
                      {{kConfirmBootLoader, 0}},
                      kReplacingBootLoader + kStepOk + kReplacingFirmware + kStepFailed,
                      kIdentification + kStorageMethod},
        // The code-memory method's entry to the boot loader.
        NoRestartCase{"CodeMemoryEntry",
                      0x0200,
                      {{kRestartRecorder, 1}},
                      kReplacingBootLoader + kStepFailed,
                      kIdentification + 2},
        // The restart after the new boot loader was programmed.
        NoRestartCase{"CodeMemoryAfterOK",
                      0x0200,
                      {{kRestartRecorder, 2}},
                      kReplacingBootLoader + kStepOk + kReplacingFirmware + kStepFailed,
                      kIdentification + 2 + 189 + 1},
        // The firmware's own entry to the boot loader.
        NoRestartCase{"FirmwareEntry",
                      0x0201,
                      {{kRestartRecorder, 1}},
                      kReplacingFirmware + kStepFailed,
                      kIdentification + 2}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(DialogueTest, TheWaitAfterTheLoadAcknowledgementStillGoesOn) {
  // Once the firmware is written and acknowledged, a lost restart does not fail the run: the
  // last restart request installs it.
  recorder_->device.bootLoaderVersion = 0x0201;
  recorder_->faults.failRules = {{kRestartRecorder, 2}};
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(host_->output.find(kReplacingFirmware + kStepOk), std::string::npos);
  EXPECT_EQ(recorder_->log.exchanges.size(), kIdentification + kFirmware);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
}

// The write hold lasts from the first request that changes the recorder until the
// step's result line is on the console.

struct DialogueHoldCase {
  const char* name;
  uint16_t bootLoader;
  std::vector<SimFailRule> fails;
  // For each held step: the request that starts it and the console's last line when it ends.
  std::vector<std::pair<int, std::string>> steps;
};

class HoldTest : public DialogueTest, public ::testing::WithParamInterface<DialogueHoldCase> {};

TEST_P(HoldTest, HoldsFromTheFirstChangeToTheResultLine) {
  const DialogueHoldCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  recorder_->faults.failRules = c.fails;
  host_->onHoldEvent = ActiveSimExchangeCount;
  Keys(c.bootLoader < 0x0201 ? "yly " : "yl ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::vector<FakeHost::HoldEvent>& events = host_->holdEvents;
  ASSERT_EQ(events.size(), 2 * c.steps.size());
  for (size_t step = 0; step < c.steps.size(); ++step) {
    const FakeHost::HoldEvent& hold = events[2 * step];
    const FakeHost::HoldEvent& release = events[2 * step + 1];
    ASSERT_TRUE(hold.hold);
    ASSERT_FALSE(release.hold);
    ASSERT_LT(hold.mark, recorder_->log.exchanges.size());
    EXPECT_EQ(recorder_->log.exchanges[hold.mark].request, c.steps[step].first)
        << "the hold starts right before the step's first change";
    const std::string& line = c.steps[step].second;
    ASSERT_GE(release.outputSoFar.size(), line.size());
    EXPECT_EQ(release.outputSoFar.substr(release.outputSoFar.size() - line.size()), line);
    EXPECT_EQ(release.outputSoFar.find(kPressAnyKey, hold.outputSoFar.size()), std::string::npos)
        << "released before the last prompt";
  }
  // Nothing that changes the recorder goes out before the first hold.
  for (size_t i = 0; i < events[0].mark; ++i) {
    const SimExchange& e = recorder_->log.exchanges[i];
    EXPECT_TRUE(e.op == SimExchange::kBulkRead || e.request == kGetFirmwareVersion ||
                e.request == kGetBootLoaderVersion || e.request == kGetSerialNumber ||
                e.request == kStorageReadPages)
        << "exchange " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HoldTest,
    ::testing::Values(DialogueHoldCase{"Storage",
                                       0x0100,
                                       {},
                                       {{kStorageEraseBlock, kReplacingBootLoader + kStepOk},
                                        {kEraseCodePage, kReplacingFirmware + kStepOk}}},
                      DialogueHoldCase{"StorageFailed",
                                       0x0100,
                                       {{kConfirmBootLoader, 0}},
                                       {{kStorageEraseBlock, kReplacingBootLoader + kStepOk}}},
                      DialogueHoldCase{"CodeMemory",
                                       0x0200,
                                       {},
                                       {{kEraseCodePage, kReplacingBootLoader + kStepOk},
                                        {kEraseCodePage, kReplacingFirmware + kStepOk}}},
                      DialogueHoldCase{"FirmwareOnlyFailed",
                                       0x0201,
                                       {{kFirmwareLoadDone, 0}},
                                       {{kEraseCodePage, kReplacingFirmware + kStepFailed}}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(DialogueTest, TheCodeMemoryStepIsReleasedOnlyAfterItsRestartRequest) {
  recorder_->device.bootLoaderVersion = 0x0200;
  host_->onHoldEvent = ActiveSimExchangeCount;
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  ASSERT_GE(host_->holdEvents.size(), 2u);
  const size_t released = host_->holdEvents[1].mark;
  ASSERT_GT(released, 0u);
  EXPECT_EQ(recorder_->log.exchanges[released - 1].request, kRestartRecorder);
}

}  // namespace

namespace {

TEST_F(DialogueTest, ASerialOfTwentyOneCharactersSurvivesALaterUpdate) {
  // An earlier upkeep lengthened a 20-character serial to 21; the console shows 20 of them.
  SetSimSerial(recorder_.get(), "ABCDEW123456789012345");
  recorder_->device.bootLoaderVersion = 0x0201;
  host_->resources["FWC"] = MakeScrambledFirmware(0x0205, 0x0201);
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(host_->output.find(SerialLine("ABCDEW12345678901234")), std::string::npos);
  ASSERT_EQ(CountRequests(*recorder_, kSetSerialNumber), 1) << "the major version changes";
  char serial[22];
  SimSerialText(*recorder_, serial);
  EXPECT_STREQ(serial, "ABCDEW123456789012345");
}

// Only the display of a serial with control bytes changes: the upkeep compares and writes back
// the recorder's own bytes, the marker inserted among them, or leaves them as they are.
struct UpkeepOfControlBytesCase {
  const char* name;
  std::string serial;
  uint16_t offered;
  std::string shown;
  std::string sent;  // empty: no SetSerialNumber
};

void PrintTo(const UpkeepOfControlBytesCase& c, std::ostream* out) {
  *out << c.name;
}

class UpkeepOfControlBytes : public SimFixture,
                             public ::testing::WithParamInterface<UpkeepOfControlBytesCase> {};

TEST_P(UpkeepOfControlBytes, WritesBackTheRecordersOwnBytes) {
  const UpkeepOfControlBytesCase& c = GetParam();
  SetSimSerial(recorder_.get(), c.serial.c_str());
  recorder_->device.bootLoaderVersion = 0x0201;
  host_->resources["FWC"] = MakeScrambledFirmware(c.offered, 0x0201);
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(host_->output.find(SerialLine(c.shown)), std::string::npos) << host_->output;
  const SimExchange* set = nullptr;
  for (const SimExchange& e : recorder_->log.exchanges)
    if (e.op == SimExchange::kVendor && e.request == kSetSerialNumber) set = &e;
  if (c.sent.empty()) {
    EXPECT_EQ(set, nullptr) << "a marked serial under the same major version stays as it is";
    char serial[22];
    SimSerialText(*recorder_, serial);
    EXPECT_EQ(std::string(serial), c.serial);
    return;
  }
  ASSERT_NE(set, nullptr);
  std::string sent(set->data.begin(), set->data.end());
  sent = sent.substr(0, sent.find('\0'));
  EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, UpkeepOfControlBytes,
    ::testing::Values(UpkeepOfControlBytesCase{"EscapeSequenceGetsTheMarker", "AB\x1b[2JCD", 0x0105,
                                               "AB?[2JCD", "AB\x1b[2WJCD"},
                      UpkeepOfControlBytesCase{"C1InUtf8GetsTheMarker",
                                               "\xc2\x9b"
                                               "31mAXYZ",
                                               0x0105, "\xc2?31mAXYZ",
                                               "\xc2\x9b"
                                               "31mWAXYZ"},
                      UpkeepOfControlBytesCase{"MarkedWithBellWrittenBackOnAMajorChange",
                                               "\x07\x08"
                                               "ABCW\x9b",
                                               0x0205, "??ABCW?",
                                               "\x07\x08"
                                               "ABCW\x9b"},
                      UpkeepOfControlBytesCase{"MarkedUnderTheSameMajorStays",
                                               "\x1b"
                                               "ABCDX\x07",
                                               0x0105, "?ABCDX?", ""}),
    [](const auto& testCase) { return testCase.param.name; });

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

class ExtendedKeyTest : public SimFixture, public ::testing::WithParamInterface<ExtendedKeyCase> {};

TEST_P(ExtendedKeyTest, DeclinesThePrompt) {
  const ExtendedKeyCase& c = GetParam();
  const std::string accepted = "yly";
  for (size_t i = 0; i < c.prompt; ++i) TypeKey(accepted[i]);
  TypeSpecialKey(c.secondCode);
  TypeKey(accepted[c.prompt]);  // what the decline must leave unread
  EXPECT_EQ(RunUpdater(), 0);
  EXPECT_EQ(host_->keyReads, static_cast<int>(c.prompt) + 2) << "both codes of the key, no more";
  EXPECT_EQ(recorder_->log.exchanges.size(), 3u) << "nothing sent after a declined prompt";
  EXPECT_EQ(host_->output.find("Replacing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, ExtendedKeyTest, ::testing::ValuesIn(ExtendedKeyCases()),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
