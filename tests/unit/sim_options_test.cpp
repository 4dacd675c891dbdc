// The simulated recorder's options: versions and request codes as the program's users write them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/sim_options.h"
#include "sim/sim_report.h"
#include "tests/support/fake_host.h"

namespace {

struct VersionCase {
  const char* text;
  bool valid;
  bool present;
  uint16_t version;
};

class VersionOptionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionOptionTest, ParsesMajorDotMinorInDecimal) {
  const VersionCase& c = GetParam();
  bool present = false;
  uint16_t version = 0;
  ASSERT_EQ(ParseVersionOption(c.text, &present, &version), c.valid) << c.text;
  if (!c.valid) return;
  EXPECT_EQ(present, c.present);
  EXPECT_EQ(version, c.version);
}

INSTANTIATE_TEST_SUITE_P(Texts, VersionOptionTest,
                         ::testing::Values(VersionCase{"1.0", true, true, 0x0100},
                                           VersionCase{"2.10", true, true, 0x020A},
                                           VersionCase{"255.255", true, true, 0xFFFF},
                                           VersionCase{"none", true, false, 0},
                                           VersionCase{"256.0", false, false, 0},
                                           VersionCase{"1.", false, false, 0},
                                           VersionCase{".5", false, false, 0},
                                           VersionCase{"1.5.2", false, false, 0},
                                           VersionCase{"0x1.5", false, false, 0}));

struct FailCase {
  const char* text;
  bool valid;
  uint8_t request;
  uint32_t nth;
};

class FailOptionTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailOptionTest, TakesHexAfterZeroXAndDecimalOtherwise) {
  const FailCase& c = GetParam();
  InstallFakeHost();
  SimOptions options;
  options.fails = {c.text};
  auto recorder = std::make_unique<SimRecorder>();
  ResetSimRecorder(recorder.get());
  std::string error;
  ASSERT_EQ(ConfigureSimRecorder(options, recorder.get(), &error), c.valid) << c.text;
  if (!c.valid) {
    EXPECT_NE(error.find("--fail"), std::string::npos);
    return;
  }
  ASSERT_EQ(recorder->faults.failRules.size(), 1u);
  EXPECT_EQ(recorder->faults.failRules[0].request, c.request);
  EXPECT_EQ(recorder->faults.failRules[0].nth, c.nth);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FailOptionTest,
    ::testing::Values(FailCase{"0x26", true, 0x26, 0}, FailCase{"0XE0:2", true, 0xE0, 2},
                      FailCase{"38", true, 38, 0}, FailCase{"026", true, 26, 0},
                      FailCase{"0x26:0", false, 0, 0}, FailCase{"256", false, 0, 0},
                      FailCase{"0x", false, 0, 0}, FailCase{"-1", false, 0, 0},
                      FailCase{"1a", false, 0, 0}, FailCase{"0x26:", false, 0, 0}));

// Parses the options as typed after the program's name.
bool ParseWords(const std::vector<std::string>& args, SimOptions* options, std::string* error) {
  std::vector<std::string> words = {"vkupdate-sim"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  bool exitEarly = false;
  int exitCode = 0;
  return ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error, &exitEarly,
                         &exitCode);
}

// A reset recorder set up by the options as typed.
struct ConfiguredRecorder {
  bool parsed = false;  // the command line took them
  bool taken = false;   // and the model too
  std::string error;    // the first refusal
  std::unique_ptr<SimRecorder> recorder = std::make_unique<SimRecorder>();
};

ConfiguredRecorder ConfigureFromWords(const std::vector<std::string>& args) {
  InstallFakeHost();
  ConfiguredRecorder result;
  SimOptions options;
  ResetSimRecorder(result.recorder.get());
  result.parsed = ParseWords(args, &options, &result.error);
  result.taken =
      result.parsed && ConfigureSimRecorder(options, result.recorder.get(), &result.error);
  return result;
}

// The options for what differs between real recorders, read from the command line as typed.
struct RecorderOptionCase {
  const char* name;
  std::vector<std::string> args;
  bool valid;
  const char* errorNames;  // the option named in the message when not valid
  uint8_t eraseStatus = 0;
  std::vector<uint8_t> erasePage = {};
  std::vector<uint8_t> loadDone = {};
  std::vector<uint8_t> postUpdate = {};
  uint32_t linger = 0;
  uint32_t noRestartAt = 0;
};

void PrintTo(const RecorderOptionCase& c, std::ostream* out) {
  *out << c.name;
}

class RecorderOptionTest : public ::testing::TestWithParam<RecorderOptionCase> {};

TEST_P(RecorderOptionTest, SetsTheRepliesAndRestartsOrNamesTheBadOption) {
  const RecorderOptionCase& c = GetParam();
  const ConfiguredRecorder run = ConfigureFromWords(c.args);
  ASSERT_TRUE(run.parsed) << run.error;
  ASSERT_EQ(run.taken, c.valid) << run.error;
  if (!c.valid) {
    EXPECT_NE(run.error.find(c.errorNames), std::string::npos) << run.error;
    return;
  }
  const SimRecorder* recorder = run.recorder.get();
  EXPECT_EQ(recorder->device.eraseStatusReply, c.eraseStatus);
  EXPECT_EQ(
      std::vector<uint8_t>(recorder->device.erasePageReply, recorder->device.erasePageReply + 2),
      c.erasePage);
  EXPECT_EQ(
      std::vector<uint8_t>(recorder->device.loadDoneReply, recorder->device.loadDoneReply + 4),
      c.loadDone);
  EXPECT_EQ(
      std::vector<uint8_t>(recorder->device.postUpdateReply, recorder->device.postUpdateReply + 4),
      c.postUpdate);
  EXPECT_EQ(recorder->presence.restartLingerOpens, c.linger);
  EXPECT_EQ(recorder->faults.noRestartAt, c.noRestartAt);
}

const std::vector<uint8_t> kNoBytes2 = {0, 0};
const std::vector<uint8_t> kNoBytes4 = {0, 0, 0, 0};
const std::vector<uint8_t> kPostUpdate = {1, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Args, RecorderOptionTest,
    ::testing::Values(
        RecorderOptionCase{"Defaults", {}, true, "", 0, kNoBytes2, kNoBytes4, kPostUpdate, 0, 0},
        RecorderOptionCase{"All",
                           {"--erase-status", "0x05", "--erase-page-reply", "12aB",
                            "--load-done-reply", "DEADbeef", "--post-update-reply", "00000000",
                            "--restart-linger-polls", "010", "--no-restart", "2"},
                           true,
                           "",
                           5,
                           {0x12, 0xAB},
                           {0xDE, 0xAD, 0xBE, 0xEF},
                           kNoBytes4,
                           10,
                           2},
        RecorderOptionCase{"StatusAbove255", {"--erase-status", "256"}, false, "--erase-status"},
        RecorderOptionCase{
            "PageReplyOfThreeDigits", {"--erase-page-reply", "123"}, false, "--erase-page-reply"},
        RecorderOptionCase{
            "LoadDoneNotHex", {"--load-done-reply", "0000000g"}, false, "--load-done-reply"},
        RecorderOptionCase{"PostUpdateOfFiveBytes",
                           {"--post-update-reply", "0100000000"},
                           false,
                           "--post-update-reply"},
        RecorderOptionCase{"NoRestartZero", {"--no-restart", "0"}, false, "--no-restart"},
        RecorderOptionCase{
            "LingerNegative", {"--restart-linger-polls", "-1"}, false, "--restart-linger-polls"}),
    [](const ::testing::TestParamInfo<RecorderOptionCase>& testCase) {
      return testCase.param.name;
    });

// A second recorder on the bus: its slot, versions, serial number and arrival, and its own part of
// the report; options that need it are refused without it.
struct SecondRecorderCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;  // part of the message; empty when the options are taken
  int slot = -1;
  const char* bootLoader = "2.1";
  const char* firmware = "1.3";
  const char* serial = "SECOND0001";
  uint32_t arrivesAfter = 0;
};

void PrintTo(const SecondRecorderCase& c, std::ostream* out) {
  *out << c.name;
}

class SecondRecorderOptionTest : public ::testing::TestWithParam<SecondRecorderCase> {};

TEST_P(SecondRecorderOptionTest, PutsTheSecondRecorderOnTheBusOrNamesTheBadOption) {
  const SecondRecorderCase& c = GetParam();
  std::vector<std::string> args = {"--slot", "2", "--other-device-at", "4"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ConfiguredRecorder run = ConfigureFromWords(args);
  const bool taken = run.taken;
  const std::string& error = run.error;
  const SimRecorder* recorder = run.recorder.get();
  const std::string report = SimReportJson(*recorder);
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(report);
  if (*c.error != 0) {
    EXPECT_FALSE(taken);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(taken) << error;
  EXPECT_EQ(recorder->bus.slots[2], SimSlot::kRecorder);
  if (c.slot < 0) {
    EXPECT_EQ(recorder->bus.second, nullptr);
    EXPECT_FALSE(json.contains("second")) << "a report of one recorder stays as it was";
    return;
  }
  ASSERT_NE(recorder->bus.second, nullptr);
  EXPECT_EQ(recorder->bus.slots[c.slot], SimSlot::kSecondRecorder);
  EXPECT_EQ(recorder->bus.secondArrivesAfter, c.arrivesAfter);
  EXPECT_EQ(recorder->bus.second->presence.plugged, c.arrivesAfter == 0);
  const nlohmann::ordered_json& second = json["second"];
  EXPECT_EQ(second["bootLoaderVersion"], c.bootLoader);
  EXPECT_EQ(second["firmwareVersion"], c.firmware);
  EXPECT_EQ(second["serial"], c.serial);
  EXPECT_EQ(second["exchanges"], nlohmann::ordered_json::array());
  EXPECT_EQ(json["recorder"]["serial"], "ABCDE12345") << "the first keeps its own";
}

INSTANTIATE_TEST_SUITE_P(
    Args, SecondRecorderOptionTest,
    ::testing::Values(
        SecondRecorderCase{"None", {}, ""},
        SecondRecorderCase{"Defaults", {"--second-recorder-at", "0"}, "", 0},
        SecondRecorderCase{"AtNine", {"--second-recorder-at", "9"}, "", 9},
        SecondRecorderCase{
            "AllSet",
            {"--second-recorder-at", "3", "--second-boot-loader", "1.0", "--second-firmware",
             "none", "--second-serial", "OTHER", "--second-arrives-after", "0x10"},
            "",
            3,
            "1.0",
            "none",
            "OTHER",
            16},
        SecondRecorderCase{
            "OnTheFirstsSlot", {"--second-recorder-at", "2"}, "--second-recorder-at"},
        SecondRecorderCase{
            "OnAnotherDevice", {"--second-recorder-at", "4"}, "--second-recorder-at"},
        SecondRecorderCase{"SlotTen", {"--second-recorder-at", "10"}, "--second-recorder-at"},
        SecondRecorderCase{"ArrivalZero",
                           {"--second-recorder-at", "1", "--second-arrives-after", "0"},
                           "--second-arrives-after"},
        SecondRecorderCase{"BadVersion",
                           {"--second-recorder-at", "1", "--second-firmware", "1.x"},
                           "--second-firmware"},
        SecondRecorderCase{
            "LongSerial",
            {"--second-recorder-at", "1", "--second-serial", "0123456789012345678901"},
            "--second-serial"},
        SecondRecorderCase{"SerialWithoutTheSecond", {"--second-serial", "X"}, "--second-serial"},
        SecondRecorderCase{
            "ArrivalWithoutTheSecond", {"--second-arrives-after", "5"}, "--second-arrives-after"}),
    [](const ::testing::TestParamInfo<SecondRecorderCase>& testCase) {
      return testCase.param.name;
    });

// The message for a refused value, word for word, and for several the first one in the order the
// model is set up: its identity, the devices' places, the second recorder, then its behaviour.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class OptionRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OptionRefusalTest, SaysWhatTheOptionTakesAndWhatWasGiven) {
  const RefusalCase& c = GetParam();
  const ConfiguredRecorder run = ConfigureFromWords(c.args);
  ASSERT_TRUE(run.parsed) << run.error;
  EXPECT_FALSE(run.taken);
  EXPECT_EQ(run.error, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Args, OptionRefusalTest,
    ::testing::Values(
        RefusalCase{"BootLoader",
                    {"--boot-loader", ""},
                    "--boot-loader: expected MAJOR.MINOR (each 0 to 255) or none, not ''"},
        RefusalCase{
            "Serial", {"--serial", "0123456789012345678901"}, "--serial: at most 21 characters"},
        RefusalCase{"PlugAfter",
                    {"--plug-after-ms", "86400001"},
                    "--plug-after-ms: expected milliseconds or never, not '86400001'"},
        RefusalCase{"SecondFail",
                    {"--fail", "0x26", "--fail", "0x26:0"},
                    "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from "
                    "1), not '0x26:0'"},
        RefusalCase{"ExchangeMs",
                    {"--exchange-ms", "1001"},
                    "--exchange-ms: expected 0 to 1000 milliseconds, not '1001'"},
        RefusalCase{"LoadDoneReply",
                    {"--load-done-reply", "0000000g"},
                    "--load-done-reply: expected 8 hex digits (the reply's bytes in order), not "
                    "'0000000g'"},
        RefusalCase{"SecondOnAnotherDevice",
                    {"--other-device-at", "4", "--second-recorder-at", "4"},
                    "--second-recorder-at: slot 4 is taken by another device"},
        RefusalCase{"ImagesNotThere",
                    {"--images", "/nonexistent-images"},
                    "--images /nonexistent-images: No such file or directory"},
        RefusalCase{"IdentityBeforePlace",
                    {"--boot-loader", "9.x", "--second-recorder-at", "0"},
                    "--boot-loader: expected MAJOR.MINOR (each 0 to 255) or none, not '9.x'"},
        RefusalCase{"SecondRecorderBeforeBehaviour",
                    {"--plug-after-ms", "x", "--second-recorder-at", "1", "--second-arrives-after",
                     "0", "--second-serial", "0123456789012345678901"},
                    "--second-arrives-after: expected N from 1 (the N-th exchange of the run), "
                    "not '0'"},
        RefusalCase{"SecondIdentityBeforeBehaviour",
                    {"--erase-status", "999", "--second-recorder-at", "1", "--second-serial",
                     "0123456789012345678901"},
                    "--second-serial: at most 21 characters"},
        RefusalCase{"BehaviourBeforeImages",
                    {"--images", "/nonexistent-images", "--fail", "zz", "--no-restart", "0"},
                    "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from "
                    "1), not 'zz'"}),
    [](const ::testing::TestParamInfo<RefusalCase>& testCase) { return testCase.param.name; });

}  // namespace
