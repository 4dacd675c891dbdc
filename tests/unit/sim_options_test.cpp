// The simulated recorder's options: versions and request codes as the program's users write them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/sim_options.h"
#include "sim/sim_report.h"
#include "tests/support/fake_host.h"

namespace {

// One version text and what ParseVersionOption should give for it: valid is whether the text is
// taken, present is false only for "none", and version holds the major number in the high byte and
// the minor in the low byte, so "2.10" gives 0x020A.
struct VersionCase {
  const char* text;
  bool valid;
  bool present;
  uint16_t version;
};

// Runs the one test below once for each VersionCase listed in the instantiation that follows it.
class VersionOptionTest : public ::testing::TestWithParam<VersionCase> {};

// The parser's result must match valid first; present and version are compared only for taken
// texts, so what a refused text leaves behind is never checked.
TEST_P(VersionOptionTest, ParsesMajorDotMinorInDecimal) {
  const VersionCase& c = GetParam();
  // Both outputs start at known values, so a parse that leaves one of them unwritten still gives a
  // result that can be compared.
  bool present = false;
  uint16_t version = 0;
  // ASSERT rather than EXPECT stops the case when validity differs, and the text is streamed out
  // so the failing input shows in the report.
  ASSERT_EQ(ParseVersionOption(c.text, &present, &version), c.valid) << c.text;
  if (!c.valid) return;
  EXPECT_EQ(present, c.present);
  EXPECT_EQ(version, c.version);
}

// Each part is decimal from 0 to 255 with exactly one dot that has digits on both sides. "255.255"
// packs to 0xFFFF, the largest word. "256.0" has a major part that does not fit a byte. "1." and
// ".5" leave one side empty, and "1.5.2" has a second dot. "0x1.5" shows that a hex prefix is not
// read in a version.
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

// Parses the options as typed after the program's name.
bool ParseWords(const std::vector<std::string>& args, SimOptions* options, std::string* error) {
  // The program's name goes first as argv[0], the way a real command line arrives, so the parser
  // reads the options from the second word on.
  std::vector<std::string> words = {"vkupdate-sim"};
  words.insert(words.end(), args.begin(), args.end());
  // Each argv entry points into a string in words, so words must outlive the call; both are locals
  // here and stay alive until the call returns.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The early-exit outputs are thrown away here; only HelpTest looks at them.
  bool exitEarly = false;
  int exitCode = 0;
  return ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error, &exitEarly,
                         &exitCode);
}

// A reset recorder set up by the options as typed.
struct ConfiguredRecorder {
  // True when ParseSimOptions accepted the words.
  bool parsed = false;  // the command line took them
  // True only when the words parsed and ConfigureSimRecorder then accepted them.
  bool taken = false;   // and the model too
  // Either step writes its message here. The model is not configured once parsing has failed, so a
  // parse refusal is never followed by a model refusal.
  std::string error;    // the first refusal
  // Held through a unique_ptr so that returning the struct moves only the pointer and the recorder
  // itself stays at one address.
  std::unique_ptr<SimRecorder> recorder = std::make_unique<SimRecorder>();
};

// Sets up a fresh recorder from the given words, the way the program does: the fake host first,
// then a reset, then parsing, then configuration.
ConfiguredRecorder ConfigureFromWords(const std::vector<std::string>& args) {
  // The fake host is installed on every call, before the recorder is reset or any option is read.
  InstallFakeHost();
  ConfiguredRecorder result;
  SimOptions options;
  // The reset comes before any option is applied, so the options change a recorder that starts
  // from its defaults.
  ResetSimRecorder(result.recorder.get());
  result.parsed = ParseWords(args, &options, &result.error);
  // The && short-circuits, so ConfigureSimRecorder runs only on parsed options and error keeps the
  // parser's message when parsing fails.
  result.taken =
      result.parsed && ConfigureSimRecorder(options, result.recorder.get(), &result.error);
  return result;
}

// One --fail value and the single rule it should add: the request code and nth, which is 0 when
// the text has no ":N".
struct FailCase {
  const char* text;
  bool valid;
  uint8_t request;
  uint32_t nth;
};

class FailOptionTest : public ::testing::TestWithParam<FailCase> {};

// Only --fail is given. A refused value must produce a message that names the option; a taken one
// must leave exactly one rule holding the code and count.
TEST_P(FailOptionTest, TakesHexAfterZeroXAndDecimalOtherwise) {
  const FailCase& c = GetParam();
  const ConfiguredRecorder run = ConfigureFromWords({"--fail", c.text});
  const std::unique_ptr<SimRecorder>& recorder = run.recorder;
  ASSERT_EQ(run.taken, c.valid) << c.text;
  if (!c.valid) {
    EXPECT_NE(run.error.find("--fail"), std::string::npos);
    return;
  }
  // ASSERT guards the [0] accesses below, so a missing rule stops the case instead of reading past
  // the end.
  ASSERT_EQ(recorder->faults.failRules.size(), 1u);
  EXPECT_EQ(recorder->faults.failRules[0].request, c.request);
  EXPECT_EQ(recorder->faults.failRules[0].nth, c.nth);
}

// "0XE0:2" shows that a capital X also starts hex. "38" is the decimal form of 0x26, so it gives
// the same code as the first case. "026" is read as decimal 26, not as octal. The rest are
// refused: a count of 0, since counts start at 1; a code above 255; "0x" with no digits; a minus
// sign; "1a", hex digits without the prefix; and an empty count after the colon.
INSTANTIATE_TEST_SUITE_P(
    Texts, FailOptionTest,
    ::testing::Values(FailCase{"0x26", true, 0x26, 0}, FailCase{"0XE0:2", true, 0xE0, 2},
                      FailCase{"38", true, 38, 0}, FailCase{"026", true, 26, 0},
                      FailCase{"0x26:0", false, 0, 0}, FailCase{"256", false, 0, 0},
                      FailCase{"0x", false, 0, 0}, FailCase{"-1", false, 0, 0},
                      FailCase{"1a", false, 0, 0}, FailCase{"0x26:", false, 0, 0}));

// The options for what differs between real recorders, read from the command line as typed.
struct RecorderOptionCase {
  // The case's name, which PrintTo and the name generator use.
  const char* name;
  std::vector<std::string> args;
  bool valid;
  // Only searched for in the refusal message, and only when valid is false.
  const char* errorNames;  // the option named in the message when not valid
  // The fields from here down are the values the recorder should hold after a taken run. The byte
  // vectors must be 2, 4 and 4 bytes long, matching the reply arrays they are compared with.
  uint8_t eraseStatus = 0;
  std::vector<uint8_t> erasePage = {};
  std::vector<uint8_t> loadDone = {};
  std::vector<uint8_t> postUpdate = {};
  uint32_t linger = 0;
  uint32_t noRestartAt = 0;
};

// With this overload gtest prints only the case's name for a parameter, not a raw dump of its
// bytes.
void PrintTo(const RecorderOptionCase& c, std::ostream* out) {
  *out << c.name;
}

class RecorderOptionTest : public ::testing::TestWithParam<RecorderOptionCase> {};

// A taken run is checked against every field, including the untouched defaults, so an option that
// sets the wrong field is caught.
TEST_P(RecorderOptionTest, SetsTheRepliesAndRestartsOrNamesTheBadOption) {
  const RecorderOptionCase& c = GetParam();
  const ConfiguredRecorder run = ConfigureFromWords(c.args);
  ASSERT_EQ(run.taken, c.valid) << run.error;
  if (!c.valid) {
    EXPECT_NE(run.error.find(c.errorNames), std::string::npos) << run.error;
    return;
  }
  const SimRecorder* recorder = run.recorder.get();
  EXPECT_EQ(recorder->device.eraseStatusReply, c.eraseStatus);
  // Each reply array is copied into a vector of its fixed length (2, 4 and 4 bytes) so that it can
  // be compared with the expected bytes one by one.
  EXPECT_EQ(
      std::vector<uint8_t>(recorder->device.erasePageReply, recorder->device.erasePageReply + 2),
      c.erasePage);
  EXPECT_EQ(
      std::vector<uint8_t>(recorder->device.loadDoneReply, recorder->device.loadDoneReply + 4),
      c.loadDone);
  EXPECT_EQ(
      std::vector<uint8_t>(recorder->device.postUpdateReply, recorder->device.postUpdateReply + 4),
      c.postUpdate);
  // These two live outside device: the linger count on presence and the no-restart point on
  // faults.
  EXPECT_EQ(recorder->presence.restartLingerPolls, c.linger);
  EXPECT_EQ(recorder->faults.noRestartAt, c.noRestartAt);
}

// All-zero replies for the erase-page and load-done defaults.
const std::vector<uint8_t> kNoBytes2 = {0, 0};
const std::vector<uint8_t> kNoBytes4 = {0, 0, 0, 0};
// The post-update reply's default has 1 as its first byte and zero in the other three.
const std::vector<uint8_t> kPostUpdate = {1, 0, 0, 0};

// "All" sets every option at once. "12aB" shows that either case of hex digit is taken and gives
// the bytes 0x12 and 0xAB. "00000000" sets the post-update reply to zero, replacing its default.
// "010" for the linger count is read as decimal 10. A reply with the wrong number of digits is
// refused whether it has too few or too many, as is a character that is not hex. The status must
// fit a byte, --no-restart starts at 1, and the linger count cannot be negative.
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
      // The case's own name becomes the test's name, so each entry must have a name that is unique
      // and that gtest accepts.
      return testCase.param.name;
    });

// A second recorder on the bus: its slot, versions, serial number and arrival, and its own part of
// the report; options that need it are refused without it.
struct SecondRecorderCase {
  // The case's name, which PrintTo and the name generator use.
  const char* name;
  std::vector<std::string> args;
  // A non-empty value means the run must be refused with this text somewhere in the message.
  const char* error;  // part of the message; empty when the options are taken
  // -1 means no second recorder is expected. Any other value is the slot the second recorder
  // should hold.
  int slot = -1;
  // The values the report should show for the second recorder when these are not given on the
  // command line. A case overrides them only when its options set them.
  const char* bootLoader = "2.1";
  const char* firmware = "1.3";
  const char* serial = "SECOND0001";
  // 0 means the second recorder is on the bus from the start. Otherwise it is the exchange count
  // the bus holds for its arrival.
  uint32_t arrivesAfter = 0;
};

void PrintTo(const SecondRecorderCase& c, std::ostream* out) {
  *out << c.name;
}

class SecondRecorderOptionTest : public ::testing::TestWithParam<SecondRecorderCase> {};

// Every case starts with the first recorder at slot 2 and another device at slot 4, so those two
// slots are taken before the case's own options are read.
TEST_P(SecondRecorderOptionTest, PutsTheSecondRecorderOnTheBusOrNamesTheBadOption) {
  const SecondRecorderCase& c = GetParam();
  std::vector<std::string> args = {"--slot", "2", "--other-device-at", "4"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ConfiguredRecorder run = ConfigureFromWords(args);
  const bool taken = run.taken;
  const std::string& error = run.error;
  const SimRecorder* recorder = run.recorder.get();
  // The report is built and parsed before the outcome is checked, so it is also produced for a
  // recorder whose options were refused.
  const std::string report = SimReportJson(*recorder);
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(report);
  // A non-empty error string marks a case that must be refused.
  if (*c.error != 0) {
    EXPECT_FALSE(taken);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(taken) << error;
  // The first recorder stays at the slot 2 that --slot gave it, whether or not a second recorder
  // joins.
  EXPECT_EQ(recorder->bus.slots[2], SimSlot::kRecorder);
  if (c.slot < 0) {
    EXPECT_EQ(recorder->bus.second, nullptr);
    EXPECT_FALSE(json.contains("second")) << "a report of one recorder stays as it was";
    return;
  }
  ASSERT_NE(recorder->bus.second, nullptr);
  EXPECT_EQ(recorder->bus.slots[c.slot], SimSlot::kSecondRecorder);
  EXPECT_EQ(recorder->bus.secondArrivesAfter, c.arrivesAfter);
  // A second recorder with a later arrival starts unplugged; one with arrival 0 starts plugged in.
  EXPECT_EQ(recorder->bus.second->presence.plugged, c.arrivesAfter == 0);
  const nlohmann::ordered_json& second = json["second"];
  EXPECT_EQ(second["bootLoaderVersion"], c.bootLoader);
  EXPECT_EQ(second["firmwareVersion"], c.firmware);
  EXPECT_EQ(second["serial"], c.serial);
  // No exchange has run yet, so the second recorder's list of exchanges in the report is empty.
  EXPECT_EQ(second["exchanges"], nlohmann::ordered_json::array());
  // The first recorder's serial in the report stays unchanged when the second recorder has a
  // serial of its own.
  EXPECT_EQ(json["recorder"]["serial"], "ABCDE12345") << "the first keeps its own";
}

// Slot 0 and slot 9 are both free for the second recorder because the first is at 2. In "AllSet",
// "none" is taken as a firmware version and "0x10" as an arrival of 16. The second recorder cannot
// sit on slot 2, slot 4 or slot 10. An arrival of 0 is refused, as are a version with a letter and
// a serial of 22 characters. Options for the second recorder are refused when --second-recorder-at
// is not given.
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
      // The case's own name becomes the test's name.
      return testCase.param.name;
    });

// The message for a refused value, word for word, and for several the first one in the order the
// model is set up: its identity, the devices' places, the second recorder, then its behaviour;
// whether the second recorder's slot is free only once every value is taken, the image folder
// last.
struct RefusalCase {
  // The case's name, which PrintTo and the name generator use.
  const char* name;
  std::vector<std::string> args;
  // The whole message, compared with the error string character for character.
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class OptionRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The full message is compared, not just a part of it, so any change to a refusal's wording breaks
// these cases.
TEST_P(OptionRefusalTest, SaysWhatTheOptionTakesAndWhatWasGiven) {
  const RefusalCase& c = GetParam();
  const ConfiguredRecorder run = ConfigureFromWords(c.args);
  EXPECT_FALSE(run.taken);
  EXPECT_EQ(run.error, c.message);
}

// "SecondFail" shows that --fail may be given twice, and the refusal quotes only the bad second
// value. In "OtherDeviceOnTheRecordersDefaultSlot" the option takes both "1" and "0", and slot 0
// belongs to a recorder given no --slot. When the recorder, the other device and the second
// recorder all claim slot 5, the other device's clash is the one reported. A second recorder at 0
// is also a clash in "IdentityBeforePlace" and in the last case, yet the bad value is reported
// instead. In "SecondRecorderBeforeBehaviour" the bad arrival is reported ahead of the long serial
// and the bad plug time.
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
        RefusalCase{"OtherDeviceOnTheRecordersDefaultSlot",
                    {"--other-device-at", "1", "0"},
                    "--other-device-at: slot 0 is taken by the recorder"},
        RefusalCase{"OtherDeviceOnTheRecordersSlot",
                    {"--other-device-at", "7", "--slot", "7"},
                    "--other-device-at: slot 7 is taken by the recorder"},
        RefusalCase{"OtherDeviceOnTheRecordersSlotBeforeTheSecondRecordersSlot",
                    {"--other-device-at", "5", "--second-recorder-at", "5", "--slot", "5"},
                    "--other-device-at: slot 5 is taken by the recorder"},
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
                    "1), not 'zz'"},
        RefusalCase{"ValuesBeforeTheSecondRecordersSlot",
                    {"--second-recorder-at", "0", "--exchange-ms", "9999"},
                    "--exchange-ms: expected 0 to 1000 milliseconds, not '9999'"}),
    [](const ::testing::TestParamInfo<RefusalCase>& testCase) { return testCase.param.name; });

// Edge values of each kind of option: what the model holds when a value is taken, and the refusal
// word for word when it is not. Numbers are decimal, or hexadecimal after 0x, never octal; the
// slots and --restart-absent-polls are read by the command-line library's own rules.
using ReadBack = uint64_t (*)(const SimRecorder& recorder);

// One option's words and their outcome: either the refusal message, or a reader function together
// with the number it must return.
struct EdgeValueCase {
  // The case's name, which PrintTo and the name generator use.
  const char* name;
  std::vector<std::string> args;
  const char* message;      // the refusal; empty when the value is taken
  // Called only when message is empty. A taken case left without a reader would call a null
  // pointer.
  ReadBack read = nullptr;  // what the model holds when it is taken
  // The number read must equal after a taken run, in the packed form the reader uses.
  uint64_t value = 0;
};

void PrintTo(const EdgeValueCase& c, std::ostream* out) {
  *out << c.name;
}

// The readers below turn one setting of the model into a single number, so that one field in the
// case can hold the expected value of any option.
uint64_t ExchangeMs(const SimRecorder& r) {
  return r.bus.exchangeMs;
}
uint64_t LingerPolls(const SimRecorder& r) {
  return r.presence.restartLingerPolls;
}
uint64_t AbsentPolls(const SimRecorder& r) {
  return r.presence.restartAbsentPolls;
}
uint64_t NoRestartAt(const SimRecorder& r) {
  return r.faults.noRestartAt;
}
uint64_t EraseStatus(const SimRecorder& r) {
  return r.device.eraseStatusReply;
}
uint64_t ErasePageReply(const SimRecorder& r) {
  // The first reply byte goes in the high byte. The bytes 0xAB and 0x0F read back as 0xAB0F.
  return uint64_t{r.device.erasePageReply[0]} << 8 | r.device.erasePageReply[1];
}
uint64_t PostUpdateReply(const SimRecorder& r) {
  uint64_t bytes = 0;
  // Each byte shifts the earlier ones up by eight bits, so the first byte ends up highest. The
  // default {1, 0, 0, 0} gives 0x01000000.
  for (uint8_t byte : r.device.postUpdateReply) bytes = bytes << 8 | byte;
  return bytes;
}
// When it arrives: 0 there from the start, else the time it is due.
uint64_t PlugAt(const SimRecorder& r) {
  // With "never", plugAtMs holds kSimNever, which is what the PlugNever case expects.
  return r.presence.plugged ? 0 : r.presence.plugAtMs;
}
// The second recorder's arrival: 0 there from the start.
uint64_t SecondArrival(const SimRecorder& r) {
  // Reads through bus.second, so it is only used in cases that also give --second-recorder-at.
  return r.bus.second->presence.plugged ? 0 : r.bus.secondArrivesAfter;
}
// The one rule: its request code above its count; 0 unless there is exactly one.
uint64_t FailRule(const SimRecorder& r) {
  // Zero rules or several rules both give 0, so a case with a second rule cannot match a value
  // that has a real code.
  if (r.faults.failRules.size() != 1) return 0;
  // The code sits in bits 32 to 39 and the count in the low 32 bits. "255:4294967295" gives 0xFF
  // shifted up by 32, with 0xFFFFFFFF in the low half.
  return uint64_t{r.faults.failRules[0].request} << 32 | r.faults.failRules[0].nth;
}
// The request codes of every rule, a byte each, in order.
uint64_t FailRequests(const SimRecorder& r) {
  uint64_t requests = 0;
  // Each rule adds one byte at the low end. The codes 0x26 and 0x27, in that order, give 0x2627.
  for (const SimFailRule& rule : r.faults.failRules) requests = requests << 8 | rule.request;
  return requests;
}
uint64_t Slot(const SimRecorder& r) {
  // The slot is widened to the reader's 64-bit result type.
  return static_cast<uint64_t>(r.bus.recorderSlot);
}
// 0x1xxxx: the version word; 0: none.
uint64_t BootLoader(const SimRecorder& r) {
  // Bit 16 marks a boot loader that answers, so version 0.0 reads as 0x10000 and stays distinct
  // from "none", which reads as 0. "01.00" gives 0x10100.
  return r.device.bootLoaderAnswers ? 0x10000 | r.device.bootLoaderVersion : 0;
}
uint64_t SerialLength(const SimRecorder& r) {
  // One character more than kSerialNumberSize leaves room for the terminating zero that strlen
  // needs to find the end.
  char text[kSerialNumberSize + 1];
  SimSerialText(r, text);
  return std::strlen(text);
}

class EdgeValueTest : public ::testing::TestWithParam<EdgeValueCase> {};

// A case with a message must be refused with exactly that text. Any other case must be taken, and
// the model must hold the number that its reader returns.
TEST_P(EdgeValueTest, IsTakenAsItAlwaysWasOrRefusedInTheSameWords) {
  const EdgeValueCase& c = GetParam();
  const ConfiguredRecorder run = ConfigureFromWords(c.args);
  if (*c.message != 0) {
    EXPECT_FALSE(run.taken);
    EXPECT_EQ(run.error, c.message);
    return;
  }
  ASSERT_TRUE(run.taken) << run.error;
  EXPECT_EQ(c.read(*run.recorder), c.value);
}

// The numbers show the parsing rules. "01000" is 1000 in decimal, and "0x0x5" is taken as 5. An
// empty value gives the default, which is 0 for most options and 0x01000000 for the post-update
// reply. A sign, a leading space or a value above 32 bits is refused. In contrast,
// --restart-absent-polls and --slot follow the library: "010" is octal 8 and a leading space is
// taken. 0x5265C01 is 86400001, one millisecond past a day. "0001.0" is refused although "01.00"
// is taken. The Twice, Missing, Unknown, Slot and AbsentPolls refusals quote the library's own
// wording.
INSTANTIATE_TEST_SUITE_P(
    Args, EdgeValueTest,
    ::testing::Values(
        EdgeValueCase{"MsHexAtTheLimit", {"--exchange-ms", "0x3E8"}, "", ExchangeMs, 1000},
        EdgeValueCase{"MsLeadingZeroIsDecimal", {"--exchange-ms", "01000"}, "", ExchangeMs, 1000},
        EdgeValueCase{"MsHexPrefixTwice", {"--exchange-ms", "0x0x5"}, "", ExchangeMs, 5},
        EdgeValueCase{"MsEmptyIsTheDefault", {"--exchange-ms", ""}, "", ExchangeMs, 0},
        EdgeValueCase{"MsWithEquals", {"--exchange-ms=12"}, "", ExchangeMs, 12},
        EdgeValueCase{"MsHexAboveTheLimit",
                      {"--exchange-ms", "0x3E9"},
                      "--exchange-ms: expected 0 to 1000 milliseconds, not '0x3E9'"},
        EdgeValueCase{"MsNegative",
                      {"--exchange-ms", "-1"},
                      "--exchange-ms: expected 0 to 1000 milliseconds, not '-1'"},
        EdgeValueCase{"MsWithPlus",
                      {"--exchange-ms", "+5"},
                      "--exchange-ms: expected 0 to 1000 milliseconds, not '+5'"},
        EdgeValueCase{"MsSpaceBefore",
                      {"--exchange-ms", " 5"},
                      "--exchange-ms: expected 0 to 1000 milliseconds, not ' 5'"},
        EdgeValueCase{"MsHexWithoutDigits",
                      {"--exchange-ms", "0x"},
                      "--exchange-ms: expected 0 to 1000 milliseconds, not '0x'"},
        EdgeValueCase{"MsAbove32Bits",
                      {"--exchange-ms", "4294967296"},
                      "--exchange-ms: expected 0 to 1000 milliseconds, not '4294967296'"},
        EdgeValueCase{"MsTwice",
                      {"--exchange-ms", "5", "--exchange-ms", "6"},
                      "--exchange-ms: At Most 1 required but received 2"},
        EdgeValueCase{"MsMissing", {"--exchange-ms"}, "--exchange-ms: 1 required TEXT missing"},
        EdgeValueCase{"LingerAt32Bits",
                      {"--restart-linger-polls", "4294967295"},
                      "",
                      LingerPolls,
                      0xFFFFFFFF},
        EdgeValueCase{"LingerHexAt32Bits",
                      {"--restart-linger-polls", "0xFFFFFFFF"},
                      "",
                      LingerPolls,
                      0xFFFFFFFF},
        EdgeValueCase{"LingerAbove32Bits",
                      {"--restart-linger-polls", "4294967296"},
                      "--restart-linger-polls: expected a count, not '4294967296'"},
        EdgeValueCase{"LingerHexAbove32Bits",
                      {"--restart-linger-polls", "0x100000000"},
                      "--restart-linger-polls: expected a count, not '0x100000000'"},
        EdgeValueCase{"LingerAbove64Bits",
                      {"--restart-linger-polls", "18446744073709551616"},
                      "--restart-linger-polls: expected a count, not '18446744073709551616'"},
        EdgeValueCase{"LingerMinusZero",
                      {"--restart-linger-polls", "-0"},
                      "--restart-linger-polls: expected a count, not '-0'"},
        EdgeValueCase{"NoRestartEmptyIsNone", {"--no-restart", ""}, "", NoRestartAt, 0},
        EdgeValueCase{"NoRestartAtTheFirst", {"--no-restart", "1"}, "", NoRestartAt, 1},
        EdgeValueCase{"NoRestartHexZero",
                      {"--no-restart", "0x0"},
                      "--no-restart: expected N from 1 (the N-th restart), not '0x0'"},
        EdgeValueCase{"NoRestartAbove32Bits",
                      {"--no-restart", "4294967296"},
                      "--no-restart: expected N from 1 (the N-th restart), not '4294967296'"},
        EdgeValueCase{"StatusOneDigit", {"--erase-status", "5"}, "", EraseStatus, 5},
        EdgeValueCase{"StatusHexAtTheLimit", {"--erase-status", "0xFF"}, "", EraseStatus, 255},
        EdgeValueCase{"StatusEmptyIsTheDefault", {"--erase-status", ""}, "", EraseStatus, 0},
        EdgeValueCase{"StatusHexAboveTheLimit",
                      {"--erase-status", "0x100"},
                      "--erase-status: expected 0 to 255, not '0x100'"},
        EdgeValueCase{"StatusNegative",
                      {"--erase-status", "-1"},
                      "--erase-status: expected 0 to 255, not '-1'"},
        EdgeValueCase{
            "StatusMissing", {"--erase-status"}, "--erase-status: 1 required TEXT missing"},
        EdgeValueCase{"ArrivalAt32Bits",
                      {"--second-recorder-at", "1", "--second-arrives-after", "4294967295"},
                      "",
                      SecondArrival,
                      0xFFFFFFFF},
        EdgeValueCase{"ArrivalAfterTheFirstExchange",
                      {"--second-recorder-at", "1", "--second-arrives-after", "1"},
                      "",
                      SecondArrival,
                      1},
        EdgeValueCase{"ArrivalEmptyIsFromTheStart",
                      {"--second-recorder-at", "1", "--second-arrives-after", ""},
                      "",
                      SecondArrival,
                      0},
        EdgeValueCase{"ArrivalAbove32Bits",
                      {"--second-recorder-at", "1", "--second-arrives-after", "4294967296"},
                      "--second-arrives-after: expected N from 1 (the N-th exchange of the run), "
                      "not '4294967296'"},
        EdgeValueCase{"ArrivalNegative",
                      {"--second-recorder-at", "1", "--second-arrives-after", "-1"},
                      "--second-arrives-after: expected N from 1 (the N-th exchange of the run), "
                      "not '-1'"},
        EdgeValueCase{"PlugAtADay", {"--plug-after-ms", "86400000"}, "", PlugAt, 86400000},
        EdgeValueCase{"PlugEmptyIsFromTheStart", {"--plug-after-ms", ""}, "", PlugAt, 0},
        EdgeValueCase{"PlugNever", {"--plug-after-ms", "never"}, "", PlugAt, kSimNever},
        EdgeValueCase{"PlugHexAfterADay",
                      {"--plug-after-ms", "0x5265C01"},
                      "--plug-after-ms: expected milliseconds or never, not '0x5265C01'"},
        EdgeValueCase{"PlugNeverCapitalised",
                      {"--plug-after-ms", "Never"},
                      "--plug-after-ms: expected milliseconds or never, not 'Never'"},
        EdgeValueCase{
            "PlugMissing", {"--plug-after-ms"}, "--plug-after-ms: 1 required TEXT missing"},
        EdgeValueCase{
            "FailTwoCodesAfterOneOption", {"--fail", "0x26", "0x27"}, "", FailRequests, 0x2627},
        EdgeValueCase{"FailAt32Bits",
                      {"--fail", "255:4294967295"},
                      "",
                      FailRule,
                      uint64_t{0xFF} << 32 | 0xFFFFFFFF},
        EdgeValueCase{
            "FailBothInHex", {"--fail", "0xFF:0x1"}, "", FailRule, uint64_t{0xFF} << 32 | 1},
        EdgeValueCase{
            "FailLeadingZeros", {"--fail", "00000000038"}, "", FailRule, uint64_t{38} << 32},
        EdgeValueCase{"FailEmpty",
                      {"--fail", ""},
                      "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from "
                      "1), not ''"},
        EdgeValueCase{"FailWithoutCode",
                      {"--fail", ":1"},
                      "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from "
                      "1), not ':1'"},
        EdgeValueCase{"FailNthAbove32Bits",
                      {"--fail", "255:4294967296"},
                      "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from "
                      "1), not '255:4294967296'"},
        EdgeValueCase{"FailTwoColons",
                      {"--fail", "0x26:1:2"},
                      "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from "
                      "1), not '0x26:1:2'"},
        EdgeValueCase{"FailMissing", {"--fail"}, "--fail: 1 required TEXT missing"},
        EdgeValueCase{
            "AbsentPollsLeadingZeroIsOctal", {"--restart-absent-polls", "010"}, "", AbsentPolls, 8},
        EdgeValueCase{"AbsentPollsHex", {"--restart-absent-polls", "0x10"}, "", AbsentPolls, 16},
        EdgeValueCase{
            "AbsentPollsSpaceBefore", {"--restart-absent-polls", " 5"}, "", AbsentPolls, 5},
        EdgeValueCase{"AbsentPollsEmptyIsZero", {"--restart-absent-polls", ""}, "", AbsentPolls, 0},
        EdgeValueCase{"AbsentPollsNegative",
                      {"--restart-absent-polls", "-1"},
                      "Could not convert: --restart-absent-polls = -1"},
        EdgeValueCase{"AbsentPollsAbove32Bits",
                      {"--restart-absent-polls", "4294967296"},
                      "Could not convert: --restart-absent-polls = 4294967296"},
        EdgeValueCase{"AbsentPollsMissing",
                      {"--restart-absent-polls"},
                      "--restart-absent-polls: 1 required UINT missing"},
        EdgeValueCase{"SlotLeadingZeroIsOctal", {"--slot", "010"}, "", Slot, 8},
        EdgeValueCase{"SlotHex", {"--slot", "0x9"}, "", Slot, 9},
        EdgeValueCase{"SlotEmpty", {"--slot", ""}, "--slot: Value  not in range 0 to 9"},
        EdgeValueCase{"SlotNotANumber", {"--slot", "abc"}, "--slot: Value abc not in range 0 to 9"},
        EdgeValueCase{"SlotMissing", {"--slot"}, "--slot: 1 required INT:INT in [0 - 9] missing"},
        EdgeValueCase{"OneOfTheOtherDevicesAtTen",
                      {"--other-device-at", "1", "2", "10"},
                      "--other-device-at: Value 10 not in range 0 to 9"},
        EdgeValueCase{"VersionLeadingZeros", {"--boot-loader", "01.00"}, "", BootLoader, 0x10100},
        EdgeValueCase{"VersionNone", {"--boot-loader", "none"}, "", BootLoader, 0},
        EdgeValueCase{"VersionFourDigits",
                      {"--boot-loader", "0001.0"},
                      "--boot-loader: expected MAJOR.MINOR (each 0 to 255) or none, not '0001.0'"},
        EdgeValueCase{"VersionWithPlus",
                      {"--boot-loader", "+1.0"},
                      "--boot-loader: expected MAJOR.MINOR (each 0 to 255) or none, not '+1.0'"},
        EdgeValueCase{"VersionNoneCapitalised",
                      {"--boot-loader", "NONE"},
                      "--boot-loader: expected MAJOR.MINOR (each 0 to 255) or none, not 'NONE'"},
        EdgeValueCase{"VersionTwice",
                      {"--boot-loader", "1.0", "--boot-loader", "2.0"},
                      "--boot-loader: At Most 1 required but received 2"},
        EdgeValueCase{
            "VersionMissing", {"--boot-loader"}, "--boot-loader: 1 required TEXT missing"},
        EdgeValueCase{"SerialEmpty", {"--serial", ""}, "", SerialLength, 0},
        EdgeValueCase{
            "SerialOfTwentyOne", {"--serial", "012345678901234567890"}, "", SerialLength, 21},
        EdgeValueCase{
            "ReplyEmptyIsTheDefault", {"--post-update-reply", ""}, "", PostUpdateReply, 0x01000000},
        EdgeValueCase{
            "ReplyOfEitherCase", {"--erase-page-reply", "aB0f"}, "", ErasePageReply, 0xAB0F},
        EdgeValueCase{
            "ReplyOfFewerBytes",
            {"--post-update-reply", "0100"},
            "--post-update-reply: expected 8 hex digits (the reply's bytes in order), not "
            "'0100'"},
        EdgeValueCase{"ReplyWithHexPrefix",
                      {"--erase-page-reply", "0x12"},
                      "--erase-page-reply: expected 4 hex digits (the reply's bytes in order), not "
                      "'0x12'"},
        EdgeValueCase{
            "ReplyMissing", {"--erase-page-reply"}, "--erase-page-reply: 1 required TEXT missing"},
        EdgeValueCase{
            "UnknownOption", {"--bogus"}, "The following argument was not expected: --bogus"},
        EdgeValueCase{"SecondOptionWithoutTheSecond",
                      {"--second-firmware", "1.0"},
                      "--second-firmware requires --second-recorder-at"}),
    [](const ::testing::TestParamInfo<EdgeValueCase>& testCase) { return testCase.param.name; });

// The help names each option's value by what it is, and groups the options by what they set up.
struct HelpTextCase {
  // The case's name, which PrintTo and the name generator use.
  const char* name;
  // Searched for in the help output as an exact substring, including its newline and spaces.
  const char* text;  // a line, or a group's heading and its first line
};

// Prints only the case's name for the parameter.
void PrintTo(const HelpTextCase& c, std::ostream* out) {
  *out << c.name;
}

class HelpTest : public ::testing::TestWithParam<HelpTextCase> {};

// Asks for --help and captures what it prints. Help must count as a successful parse that asks the
// program to stop early with exit code 0.
TEST_P(HelpTest, NamesEachValueByWhatItIs) {
  std::vector<std::string> words = {"vkupdate-sim", "--help"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  SimOptions options;
  std::string error;
  bool exitEarly = false;
  // It starts at 1, so the check that it is 0 shows the parser actually wrote it.
  int exitCode = 1;
  ::testing::internal::CaptureStdout();
  const bool parsed = ParseSimOptions(static_cast<int>(argv.size()), argv.data(), &options, &error,
                                      &exitEarly, &exitCode);
  // Flushes anything still held in stdout's buffer, so the help reaches the capture before it is
  // read back.
  std::fflush(stdout);
  const std::string help = ::testing::internal::GetCapturedStdout();
  // --help does not produce a parse error; the parser reports it through exitEarly instead.
  ASSERT_TRUE(parsed) << error;
  EXPECT_TRUE(exitEarly);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(help.find(GetParam().text), std::string::npos) << help;
}

// Each text starts with a newline and two spaces and ends with two spaces, so it matches the whole
// label at the start of a help line and not a longer option name. The second boot loader's line
// ends with its "Needs: --second-recorder-at" note. Each group case pairs a heading with the
// option that should be listed first under it.
INSTANTIATE_TEST_SUITE_P(
    Options, HelpTest,
    ::testing::Values(
        HelpTextCase{"Version", "\n  --boot-loader VERSION  "},
        HelpTextCase{"Serial", "\n  --serial TEXT  "}, HelpTextCase{"Slot", "\n  --slot SLOT  "},
        HelpTextCase{"Slots", "\n  --other-device-at SLOT ...  "},
        HelpTextCase{"Count", "\n  --restart-absent-polls N  "},
        HelpTextCase{"SecondVersion",
                     "\n  --second-boot-loader VERSION Needs: --second-recorder-at\n"},
        HelpTextCase{"Arrival", "\n  --plug-after-ms MS|never  "},
        HelpTextCase{"FailRules", "\n  --fail CODE[:N] ...  "},
        HelpTextCase{"Milliseconds", "\n  --exchange-ms MS  "},
        HelpTextCase{"Byte", "\n  --erase-status BYTE  "},
        HelpTextCase{"Reply", "\n  --load-done-reply HEX8  "},
        HelpTextCase{"Folder", "\n  --images DIR  "},
        HelpTextCase{"RecorderGroup", "\nThe recorder:\n  --boot-loader "},
        HelpTextCase{"BusGroup", "\nThe bus:\n  --slot "},
        HelpTextCase{"SecondRecorderGroup", "\nA second recorder:\n  --second-recorder-at "},
        HelpTextCase{"BehaviourGroup", "\nHow the recorder behaves:\n  --plug-after-ms "},
        HelpTextCase{"FileGroup", "\nFiles:\n  --state "}),
    [](const ::testing::TestParamInfo<HelpTextCase>& testCase) { return testCase.param.name; });

}  // namespace
