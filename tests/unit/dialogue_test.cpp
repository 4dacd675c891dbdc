// Whole runs in-process: every end of the dialogue, the decisions and what the recorder is left at.
#include "app/dialogue.h"
#include "protocol/command_set.h"
#include "tests/unit/sim_fixture.h"

namespace {

const std::string kOffer = "Press 'Y' to load firmware version 1.5 or other key to exit.\n";
const std::string kWarning =
    "\r\nWARNING: Loading firmware will erase ALL data on this recorder.\r\n"
    "Press 'L' to confirm load or other key to exit.\n";
const std::string kUpgrade =
    "\nIt is necessary to upgrade Boot Loader before firmware loading.\n"
    "Press 'Y' to upgrade Boot Loader 1.0 to version 2.1 or other key to exit.\n";
const std::string kEnd = "Press any key to exit.\n";

struct EndCase {
  const char* name;
  std::vector<uint16_t> keys;  // console codes
  std::vector<SimFailRule> fails;
  uint8_t confirmReply;
  std::string afterIdentification;
  size_t exchanges;  // 0: only the three identification requests
  int keyReads;
};

class DialogueEndTest : public SimFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DialogueEndTest, PrintsExactlyTheEndsMessages) {
  const EndCase& c = GetParam();
  host_->keyCodes.assign(c.keys.begin(), c.keys.end());
  host_->codeWhenNoKeys = 'z';
  recorder_->failRules = c.fails;
  recorder_->confirmBootLoaderReply = c.confirmReply;
  EXPECT_EQ(RunUpdater(), 0);
  EXPECT_EQ(host_->output, kIdentified + c.afterIdentification);
  EXPECT_EQ(host_->keyReads, c.keyReads);
  if (c.exchanges == 0) {
    EXPECT_EQ(recorder_->exchanges.size(), 3u) << "a declined prompt leaves the recorder alone";
  } else {
    EXPECT_EQ(recorder_->exchanges.size(), c.exchanges);
  }
  EXPECT_TRUE(host_->errors.empty());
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
        EndCase{"LoadNotConfirmedByY", {'y', 'y'}, {}, 1, kOffer + kWarning, 0, 2},
        EndCase{
            "BootLoaderOfferDeclined", {'Y', 'L', 'l'}, {}, 1, kOffer + kWarning + kUpgrade, 0, 3},
        EndCase{"BootLoaderReplacementFailed",
                {'y', 'l', 'y', 'k'},
                {},
                0,
                kOffer + kWarning + kUpgrade + "Replacing Boot Loader...Failed\n" + kEnd,
                kIdentification + kStorageMethod,
                4},
        EndCase{"FirmwareReplacementFailed",
                {'y', 'l', 'y', 'k'},
                {{kFirmwareLoadDone, 0}},
                1,
                kOffer + kWarning + kUpgrade +
                    "Replacing Boot Loader...OK\nReplacing firmware...Failed\n" + kEnd,
                kIdentification + kStorageMethod + 2 + 189 + 1,
                4},
        EndCase{"FirmwareReplaced",
                {'Y', 'L', 'Y', 'k'},
                {},
                1,
                kOffer + kWarning + kUpgrade +
                    "Replacing Boot Loader...OK\nReplacing firmware...OK\n" + kEnd,
                kIdentification + kStorageMethod + kFirmware,
                4}),
    [](const auto& info) { return info.param.name; });

class DialogueTest : public SimFixture {
 protected:
  std::vector<int> Codes() const {
    std::vector<int> codes;
    for (auto [code, value] : RequestLog(*recorder_)) codes.push_back(code);
    return codes;
  }
};

TEST_F(DialogueTest, AFullRunLeavesTheRecorderAtTheNewVersions) {
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_EQ(recorder_->bootLoaderVersion, 0x0201);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
  char serial[22];
  SimSerialText(*recorder_, serial);
  EXPECT_STREQ(serial, "ABCDEW12345");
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
  recorder_->bootLoaderVersion = c.bootLoader;
  Keys("yly ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(host_->output.find(std::string("Press 'Y' to upgrade Boot Loader ") + c.shown +
                               " to version 2.1 or other key to exit.\n"),
            std::string::npos);
  EXPECT_NE(host_->output.find("Replacing Boot Loader...OK\nReplacing firmware...OK\n"),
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
  EXPECT_EQ(recorder_->bootLoaderVersion, 0x0201);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodTest,
                         ::testing::Values(MethodCase{"OnePoint255", 0x01FF, "1.255", true},
                                           MethodCase{"TwoPointZero", 0x0200, "2.0", false}),
                         [](const auto& info) { return info.param.name; });

struct NoUpgradeCase {
  const char* name;
  uint16_t bootLoader;
};

class NoUpgradeTest : public DialogueTest, public ::testing::WithParamInterface<NoUpgradeCase> {};

TEST_P(NoUpgradeTest, ABootLoaderNewEnoughGoesStraightToTheFirmware) {
  recorder_->bootLoaderVersion = GetParam().bootLoader;
  Keys("YL ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::string tail = kOffer + kWarning + "Replacing firmware...OK\n" + kEnd;
  ASSERT_GE(host_->output.size(), tail.size());
  EXPECT_EQ(host_->output.substr(host_->output.size() - tail.size()), tail);
  EXPECT_EQ(recorder_->exchanges.size(), kIdentification + kFirmware);
}

INSTANTIATE_TEST_SUITE_P(Versions, NoUpgradeTest,
                         ::testing::Values(NoUpgradeCase{"Equal", 0x0201},
                                           NoUpgradeCase{"Newer", 0x0300}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DialogueTest, KeysTypedAheadAnswerThePromptsInTurn) {
  // Everything typed before the prompts appear stays queued; nothing is flushed.
  Keys("yLyQ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_TRUE(host_->keyCodes.empty());
  EXPECT_EQ(host_->output.substr(host_->output.size() - kEnd.size()), kEnd);
}

TEST_F(DialogueTest, UnreadableImagesStopBeforeTheFirstPrompt) {
  host_->resources["BRC20"].resize(100);
  Keys("yly ");
  EXPECT_EQ(RunUpdater(), kExitImagesUnreadable);
  EXPECT_EQ(host_->output, kIdentified);
  EXPECT_EQ(host_->errors, "Error: the update image \"BRC20\" is shorter than 16384 bytes.\n");
  EXPECT_EQ(recorder_->exchanges.size(), kIdentification);
  EXPECT_EQ(host_->keyReads, 0);
}

TEST_F(DialogueTest, ExtremeImageVersionsGiveTheDefinedPrompts) {
  host_->resources["FWC"] = MakeScrambledFirmware(0xFFFF, 0x0000);
  Keys("n");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_EQ(host_->output,
            kIdentified + "Press 'Y' to load firmware version 255.255 or other key to exit.\n");

  SetUp();
  host_->resources["FWC"] = MakeScrambledFirmware(0x0000, 0xFFFF);
  recorder_->bootLoaderVersion = 0xFFFF;
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_NE(host_->output.find("version 0.0 or other"), std::string::npos);
  EXPECT_EQ(host_->output.find("upgrade Boot Loader"), std::string::npos)
      << "a required version equal to the current one needs no upgrade";
}

}  // namespace
