// Every end of a run in a terminal, byte for byte, with the exchanges that the recorder saw and
// the state that it was left in. The guard's end needs two programs and lives with the session
// start tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/terminal_run.h"

namespace {

// One way a run can end. The exchanges are compared with SameExchanges against the recorder's
// report. bootLoader, firmware and serial are the report's versions and serial after the run.
struct EndCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Cue> steps;
  std::string output;  // as the program prints it; the terminal adds its carriage returns
  // This is 0 in every case listed here, including those whose step failed.
  int exitCode;
  // The list is empty when no recorder is plugged in.
  Exchanges exchanges;
  // The recorder afterwards, as the report states it.
  std::string bootLoader;
  std::string firmware;
  std::string serial;
  std::string errors = "";  // standard error: the reason line of a failed end
};

// The banner and identification of the default recorder: boot loader 1.0, firmware 1.3, serial
// ABCDE12345. Cases without --boot-loader or --serial start with this.
const std::string kStart = kBanner + Identification("1.0", "1.3", "ABCDE12345");
const std::string kUpToLoad = kOffer + kWarning + kLoadPrompt;

// Each Cue pairs the text to wait for with the keys typed once that text appears. These helpers
// fix the text and leave only the key to choose.
Cue Offer(const std::string& key) {
  return {kOffer, key};
}
Cue Load(const std::string& key) {
  return {kLoadPrompt, key};
}
// The offered boot loader is always 2.1; only the version being replaced varies.
Cue Upgrade(const std::string& from, const std::string& key) {
  return {BootLoaderPrompt(from, "2.1"), key};
}
Cue AnyKeyToExit(const std::string& key) {
  return {kPressAnyKey, key};
}

// This is kStart for a recorder given another boot loader or serial, with the firmware still at
// 1.3.
std::string StartWith(const std::string& bootLoader, const std::string& serial = "ABCDE12345") {
  return kBanner + Identification(bootLoader, "1.3", serial);
}

// The parts are appended in the order given, so the result follows the run's order of exchanges.
Exchanges Join(std::vector<Exchanges> parts) {
  Exchanges all;
  for (const Exchanges& part : parts) Append(&all, part);
  return all;
}

// This matches --fail 0xE0:2. The first "out 0xE0" is the whole-block read, so the second is the
// first single-page read-back. The error text names storage page 1 for it.
Exchanges ReadBackFails() {
  Exchanges storage = StorageMethodExchanges(false);
  // The first single-page read-back: its set-up request fails, so its transfer moves nothing.
  const int setUp = FailNth(&storage, "out 0xE0", 2);
  // A negative index means no such exchange was found, and the list is then left as it was.
  if (setUp >= 0) {
    // The bulk transfer directly follows its set-up request in the list.
    const size_t transfer = static_cast<size_t>(setUp) + 1;
    storage[transfer] = Failed(storage[transfer], 0);
  }
  return Join({IdentificationExchanges(), storage});
}

// With --fail 0xE0:1 the list ends after these two exchanges, so no erase or write is expected.
Exchanges BlockReadFails() {
  // The whole-block read's set-up fails; its transfer follows and moves nothing. Without block 0
  // in hand nothing may be erased or written.
  return Join(
      {IdentificationExchanges(), {Failed(VendorOut(0xE0, 0, 19)), Failed(BulkRead(16384), 0)}});
}

// This matches --fail 0x21:100. The report afterwards shows firmware "none".
Exchanges CodeMemoryWriteFails() {
  Exchanges programming = ProgrammingExchanges();
  FailNth(&programming, "out 0x21", 100);
  return Join({IdentificationExchanges(), EnterBootLoaderExchanges(), programming});
}

// The run's last exchange is the load-done request, and --fail 0x26 refuses it. Only that final
// entry is marked failed.
Exchanges LoadDoneFails() {
  Exchanges list = Join({IdentificationExchanges(),
                         EnterBootLoaderExchanges(),
                         ProgrammingExchanges(),
                         {VendorIn(0x26, 0, 4)}});
  list.back() = Failed(list.back());
  return list;
}

// A declined prompt: nothing beyond the identification reached the recorder, which stays as it was.
EndCase Declined(const char* name, std::vector<Cue> steps, std::string output) {
  // There are no arguments, so the recorder is the default one, and errors keeps its empty
  // default.
  return {name,  {},    std::move(steps), std::move(output), 0, IdentificationExchanges(),
          "1.0", "1.3", "ABCDE12345"};
}

// A boot loader below 2.1 gets the upgrade prompt. A 2.1 or 3.0 boot loader goes straight from the
// load prompt to the firmware. Runs given true to FirmwareReplacementExchanges end with serial
// ABCDEW12345, and the false run keeps ABCDEX12345.
std::vector<EndCase> EndCases() {
  const Exchanges identification = IdentificationExchanges();
  // Shown only when the boot loader is 1.0; the 2.0 cases build the same text with their own
  // version.
  const std::string upgrade = kUpgradeNeeded + BootLoaderPrompt("1.0", "2.1");
  // In the two absent-recorder cases, the recorder never exchanges anything, and the report keeps
  // the defaults. The second case sends Esc and q in a single write.
  return {
      {"RecorderAbsentEscAfterOtherKeys",
       {"--plug-after-ms", "never"},
       {{kNotConnected, kF1Xterm}, {"", "q"}, {"", kEsc}},
       kBanner + kNotConnected,
       0,
       {},
       "1.0",
       "1.3",
       "ABCDE12345"},
      {"RecorderAbsentEscAndALetterInOneRead",
       {"--plug-after-ms", "never"},
       {{kNotConnected, kEsc + "q"}},
       kBanner + kNotConnected,
       0,
       {},
       "1.0",
       "1.3",
       "ABCDE12345"},
      {"NoBootLoader",
       {"--boot-loader", "none", "--firmware", "none"},
       {AnyKeyToExit("x")},
       kBanner + kConnected + kNoBootLoader + kPressAnyKey,
       0,
       {Failed(VendorIn(0xC6, 0, 2)), Failed(VendorIn(0x24, 0, 2)), Failed(VendorIn(0xC6, 0, 2))},
       "none",
       "none",
       "ABCDE12345",
       "vkupdate-sim: GetBootLoaderVersion failed: refused by the recorder. " + kRunAgain},
      Declined("FirmwareOfferDeclinedByN", {Offer("n")}, kStart + kOffer),
      Declined("FirmwareOfferDeclinedByL", {Offer("l")}, kStart + kOffer),
      Declined("FirmwareOfferDeclinedByF1", {Offer(kF1Vt)}, kStart + kOffer),
      Declined("FirmwareOfferDeclinedByUnknownSequence", {Offer(kUnknownSequence)},
               kStart + kOffer),
      Declined("FirmwareOfferDeclinedByLoneEsc", {Offer(kEsc)}, kStart + kOffer),
      Declined("FirmwareOfferDeclinedByCtrlC", {Offer(kCtrlC)}, kStart + kOffer),
      Declined("FirmwareOfferDeclinedByCtrlS", {Offer("\x13")}, kStart + kOffer),
      Declined("LoadNotConfirmedByCtrlQ", {Offer("Y"), Load("\x11")}, kStart + kUpToLoad),
      Declined("LoadNotConfirmedByY", {Offer("Y"), Load("y")}, kStart + kUpToLoad),
      Declined("LoadNotConfirmedByF1", {Offer("y"), Load(kF1LinuxConsole)}, kStart + kUpToLoad),
      Declined("BootLoaderOfferDeclinedByL", {Offer("Y"), Load("L"), Upgrade("1.0", "l")},
               kStart + kUpToLoad + upgrade),
      Declined("BootLoaderOfferDeclinedByArrow", {Offer("Y"), Load("l"), Upgrade("1.0", kUp)},
               kStart + kUpToLoad + upgrade),
      {"BootLoaderReplacementFailedAtReadBack",
       {"--fail", "0xE0:2"},
       {Offer("Y"), Load("L"), Upgrade("1.0", "Y"), AnyKeyToExit("x")},
       kStart + kUpToLoad + upgrade + kReplacingBootLoader + kStepFailed + kPressAnyKey,
       0,
       ReadBackFails(),
       "1.0",
       "1.3",
       "ABCDE12345",
       "vkupdate-sim: StorageReadPages (storage page 1) failed: refused by the recorder. " +
           kRunAgain},
      {"BootLoaderReplacementFailedAtBlockRead",
       {"--fail", "0xE0:1"},
       {Offer("Y"), Load("L"), Upgrade("1.0", "Y"), AnyKeyToExit("x")},
       kStart + kUpToLoad + upgrade + kReplacingBootLoader + kStepFailed + kPressAnyKey,
       0,
       BlockReadFails(),
       "1.0",
       "1.3",
       "ABCDE12345",
       "vkupdate-sim: StorageReadPages (storage pages 0 to 63) failed: refused by the "
       "recorder. " +
           kRunAgain},
      {"BootLoaderReplacementFailedInCodeMemory",
       {"--boot-loader", "2.0", "--fail", "0x21:100"},
       {Offer("Y"), Load("L"), Upgrade("2.0", "Y"), AnyKeyToExit(kF1Xterm)},
       StartWith("2.0") + kUpToLoad + kUpgradeNeeded + BootLoaderPrompt("2.0", "2.1") +
           kReplacingBootLoader + kStepFailed + kPressAnyKey,
       0,
       CodeMemoryWriteFails(),
       "2.0",
       "none",
       "ABCDE12345",
       "vkupdate-sim: WriteCodeMemory (code page 12, chunk 3) failed: refused by the "
       "recorder. " +
           kRunAgain},
      {"FirmwareReplacementFailedAtLoadDone",
       {"--boot-loader", "2.1", "--fail", "0x26"},
       {Offer("Y"), Load("L"), AnyKeyToExit(kEsc)},
       StartWith("2.1") + kUpToLoad + kReplacingFirmware + kStepFailed + kPressAnyKey,
       0,
       LoadDoneFails(),
       "2.1",
       "none",
       "ABCDE12345",
       "vkupdate-sim: FirmwareLoadDone failed: refused by the recorder. " + kRunAgain},
      {"FirmwareReplacedAfterStorageMethod",
       {},
       {Offer("Y"), Load("L"), Upgrade("1.0", "Y"), AnyKeyToExit(kF1Xterm)},
       kStart + kUpToLoad + upgrade + kReplacingBootLoader + kStepOk + kReplacingFirmware +
           kStepOk + kPressAnyKey,
       0,
       Join({identification, StorageMethodExchanges(true), FirmwareReplacementExchanges(true)}),
       "2.1",
       "1.5",
       "ABCDEW12345"},
      {"FirmwareReplacedAfterCodeMemoryMethod",
       {"--boot-loader", "2.0"},
       {Offer("y"), Load("l"), Upgrade("2.0", "y"), AnyKeyToExit(kCtrlC)},
       StartWith("2.0") + kUpToLoad + kUpgradeNeeded + BootLoaderPrompt("2.0", "2.1") +
           kReplacingBootLoader + kStepOk + kReplacingFirmware + kStepOk + kPressAnyKey,
       0,
       Join({identification,
             EnterBootLoaderExchanges(),
             ProgrammingExchanges(),
             {VendorIn(0x23, 0, 0)},
             FirmwareReplacementExchanges(true)}),
       "2.1",
       "1.5",
       "ABCDEW12345"},
      {"FirmwareReplacedWithoutBootLoaderReplacement",
       {"--boot-loader", "2.1"},
       {Offer("Y"), Load("L"), AnyKeyToExit(" ")},
       StartWith("2.1") + kUpToLoad + kReplacingFirmware + kStepOk + kPressAnyKey,
       0,
       Join({identification, FirmwareReplacementExchanges(true)}),
       "2.1",
       "1.5",
       "ABCDEW12345"},
      {"FirmwareReplacedNewerBootLoaderMarkedSerialKept",
       {"--boot-loader", "3.0", "--serial", "ABCDEX12345"},
       {Offer("Y"), Load("L"), AnyKeyToExit("\r")},
       StartWith("3.0", "ABCDEX12345") + kUpToLoad + kReplacingFirmware + kStepOk + kPressAnyKey,
       0,
       Join({identification, FirmwareReplacementExchanges(false)}),
       "3.0",
       "1.5",
       "ABCDEX12345"},
  };
}

void PrintTo(const EndCase& end, std::ostream* out) {
  *out << end.name;
}

// Each test gets a fresh temporary folder in SetUp, and TearDown removes it.
class DialogueEnds : public testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTempDir(dir_); }
  std::string dir_;
};

TEST_P(DialogueEnds, EndsWithItsConsoleTextExchangesAndRecorderState) {
  const EndCase& end = GetParam();
  const TerminalRun run = RunInTerminal(dir_, end.args, end.steps);
  // A run that did not end makes every later check meaningless, so the test stops here.
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(OnTerminal(end.output), run.output) << Visible(run.output);
  EXPECT_EQ(end.exitCode, run.exitCode);
  // Zero means the program ended by exiting, not by a signal.
  EXPECT_EQ(0, run.signal);
  EXPECT_EQ(end.errors, run.errors);
  // The checks of exchanges, versions and serial all read the report, so a missing report stops
  // the test.
  ASSERT_TRUE(run.report.read) << "no report";
  EXPECT_TRUE(SameExchanges(end.exchanges, run.report.exchanges));
  EXPECT_EQ(end.bootLoader, run.report.bootLoaderVersion);
  EXPECT_EQ(end.firmware, run.report.firmwareVersion);
  EXPECT_EQ(end.serial, run.report.serial);
}

// EndCases() is called once here, and each element becomes one test.
INSTANTIATE_TEST_SUITE_P(EveryEnd, DialogueEnds, testing::ValuesIn(EndCases()),
                         [](const testing::TestParamInfo<EndCase>& testCase) {
                           // Case names use only letters and digits, as gtest requires.
                           return std::string(testCase.param.name);
                         });

}  // namespace
