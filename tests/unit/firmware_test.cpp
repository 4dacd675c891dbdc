// Firmware replacement and the serial-number upkeep.
#include <cstring>

#include "app/dialogue.h"
#include "protocol/command_set.h"
#include "tests/support/sim_fixture.h"
#include "tests/unit/driver_tap.h"
#include "update/firmware.h"
#include "update/images.h"

namespace {

// Copies exactly length bytes of text into a zeroed serial, so embedded zeros and the bytes after
// them are kept, as "ABCDE1\0Z" below needs. length must not exceed the size of bytes.
SerialNumber Serial(const char* text, size_t length) {
  SerialNumber serial;
  std::memset(serial.bytes, 0, sizeof(serial.bytes));
  std::memcpy(serial.bytes, text, length);
  return serial;
}

// One upkeep rule: the firmware version on the recorder, the version offered, the serial as read,
// and whether a set request must go out.
struct UpkeepCase {
  const char* name;
  uint16_t current;
  uint16_t offered;
  std::string serial;
  bool sent;
  std::vector<uint8_t> field;           // the 21 bytes afterwards (and sent, when sent)
  std::vector<uint8_t> sentBytes = {};  // when they differ from field
};

// Pads the text with zeros to the 21-byte field or cuts it to 21 bytes. It copies by size, so
// embedded zeros in the text are kept.
std::vector<uint8_t> Field(const std::string& text) {
  std::vector<uint8_t> bytes(21, 0);
  std::memcpy(bytes.data(), text.data(), text.size() < 21 ? text.size() : 21);
  return bytes;
}

class UpkeepTest : public SimFixture, public ::testing::WithParamInterface<UpkeepCase> {};

TEST_P(UpkeepTest, SendsAndMarksAsTheRulesSay) {
  const UpkeepCase& c = GetParam();
  // The recorder gave up to 21 bytes; the field keeps at most 20 characters of them.
  const SerialNumber given = Serial(c.serial.data(), c.serial.size() < 21 ? c.serial.size() : 21);
  SerialNumber serial = given;
  // The working copy is cut to 20 characters while given keeps all 21 as read; the 21-character
  // case tells the two apart.
  serial.bytes[20] = 0;
  const WriteHold hold;
  UpdateSerialNumber(hold, &serial, given, c.current, c.offered);
  EXPECT_EQ(std::vector<uint8_t>(serial.bytes, serial.bytes + 21), c.field);
  // An ASSERT, so exchanges.back() below is read only when the expected set request is really
  // there.
  ASSERT_EQ(CountRequests(*recorder_, kSetSerialNumber), c.sent ? 1 : 0);
  if (c.sent) {
    const SimExchange& e = recorder_->log.exchanges.back();
    EXPECT_EQ(e.direction, 0);
    EXPECT_EQ(e.length, 21u);
    EXPECT_EQ(e.data, c.sentBytes.empty() ? c.field : c.sentBytes);
  }
}

// The version's high byte decides: 0x0103 against 0x0105 or 0x01FF against 0x0100 is the same,
// 0x0200 is another. An X marker after the fifth character suppresses sending only when the high
// byte is unchanged. Without a marker, a W is inserted at index 5, so "ABCDE12345" becomes
// "ABCDEW12345". A lower-case w is no marker. Texts under five characters are sent unchanged. An
// empty serial is never sent, and firmware version 0 always sends.
INSTANTIATE_TEST_SUITE_P(
    Serials, UpkeepTest,
    ::testing::Values(
        UpkeepCase{"SameMajorMarkedX", 0x0103, 0x0105, "ABCDEX1234", false, Field("ABCDEX1234")},
        UpkeepCase{"OtherMajorMarkedW", 0x0103, 0x0200, "ABCDEW1234", true, Field("ABCDEW1234")},
        UpkeepCase{"UnmarkedGetsW", 0x0103, 0x0105, "ABCDE12345", true, Field("ABCDEW12345")},
        UpkeepCase{"LowerCaseIsNoMarker", 0x0103, 0x0105, "ABCDEw1234", true, Field("ABCDEWw1234")},
        UpkeepCase{"NoFirmwareAlwaysSends", 0x0000, 0x0105, "ABCDEW1234", true,
                   Field("ABCDEW1234")},
        UpkeepCase{"FiveCharactersGrow", 0x0103, 0x0105, "ABCDE", true, Field("ABCDEW")},
        UpkeepCase{"ThreeCharactersUnchanged", 0x0103, 0x0105, "ABC", true, Field("ABC")},
        UpkeepCase{"TwentyCharactersFillAll21", 0x0103, 0x0105, "ABCDE123456789012345", true,
                   Field("ABCDEW123456789012345")},
        UpkeepCase{"EmptyIsNeverSent", 0x0103, 0x0105, "", false, Field("")},
        // A serial once lengthened to 21 characters goes back whole, not cut to the 20 shown.
        UpkeepCase{"TwentyOneCharactersGoBackWhole", 0x0103, 0x0200, "ABCDEW123456789012345", true,
                   Field("ABCDEW12345678901234"), Field("ABCDEW123456789012345")},
        UpkeepCase{"ShortTextKeptGoesBackAsGiven", 0x0103, 0x0105, std::string("ABC\0\0\0xyz", 9),
                   true, Field(std::string("ABC\0\0\0xyz", 9))},
        UpkeepCase{"MinorPlaysNoPart", 0x01FF, 0x0100, "ABCDEX", false, Field("ABCDEX")}),
    [](const auto& testCase) { return testCase.param.name; });

// The text and its terminator shift one byte right over the 'Z'; byte 8, beyond them, must stay
// zero.
TEST_F(SimFixture, UpkeepLeavesBytesBehindTheCopiedTextAsTheyWere) {
  // Bytes after the text's terminator are not touched by the insertion.
  SerialNumber serial = Serial("ABCDE1\0Z", 8);
  const WriteHold hold;
  UpdateSerialNumber(hold, &serial, serial, 0x0103, 0x0105);
  EXPECT_EQ(std::vector<uint8_t>(serial.bytes, serial.bytes + 9),
            (std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E', 'W', '1', 0, 0}));
}

class ReplaceFirmwareTest : public SimFixture {
 protected:
  // Gives both the identity and the simulated recorder boot loader 0x0201, the version the sample
  // firmware image requires.
  void SetUp() override {
    SimFixture::SetUp();
    ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images_));
    identity_.bootLoaderVersion = 0x0201;
    identity_.firmwareVersion = 0x0103;
    identity_.serialNumber = Serial("ABCDE12345", 10);
    identity_.serialBytesAsRead = identity_.serialNumber;
    recorder_->device.bootLoaderVersion = 0x0201;
  }
  // The request code of each logged exchange, in the order the requests went out.
  std::vector<int> Codes() const {
    std::vector<int> codes;
    for (auto [code, value] : RequestLog(*recorder_)) codes.push_back(code);
    return codes;
  }
  RecorderIdentity identity_;
  UpdateImages images_;
};

TEST_F(ReplaceFirmwareTest, RunsEveryStepAndLeavesTheRecorderAtTheNewFirmware) {
  ASSERT_TRUE(ReplaceFirmware(images_, &identity_, ShowOutcomeOnConsole, &report_));
  const std::vector<int> codes = Codes();
  ASSERT_EQ(codes.size(), 2u + 189u + 5u);
  // The serial number is set between the two final restarts, so the recorder shows it only after
  // the second one.
  EXPECT_EQ(std::vector<int>(codes.end() - 5, codes.end()),
            (std::vector<int>{kFirmwareLoadDone, kRestartRecorder, kPostUpdateRequest,
                              kSetSerialNumber, kRestartRecorder}));
  // After the last restart the recorder runs the new firmware with the upkept serial number.
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0x0105);
  char serial[22];
  SimSerialText(*recorder_, serial);
  EXPECT_STREQ(serial, "ABCDEW12345");
}

struct StepFailureCase {
  const char* name;
  SimFailRule fail;
  bool expected;
  size_t exchanges;            // how many requests went out in all
  std::vector<int> lastCodes;  // the end of the log
};

class ReplaceFirmwareFailureTest : public ReplaceFirmwareTest,
                                   public ::testing::WithParamInterface<StepFailureCase> {};

// The cases show that a failed programming write, load-done request or entry erase makes the
// replacement return false and stop. A failed post-update or serial request is passed over: all
// 196 requests still go out and the result is true.
TEST_P(ReplaceFirmwareFailureTest, OnlyProgrammingAndLoadDoneDecide) {
  const StepFailureCase& c = GetParam();
  recorder_->faults.failRules = {c.fail};
  EXPECT_EQ(ReplaceFirmware(images_, &identity_, ShowOutcomeOnConsole, &report_), c.expected);
  const std::vector<int> codes = Codes();
  EXPECT_EQ(codes.size(), c.exchanges);
  ASSERT_GE(codes.size(), c.lastCodes.size());
  EXPECT_EQ(std::vector<int>(codes.end() - static_cast<long>(c.lastCodes.size()), codes.end()),
            c.lastCodes);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReplaceFirmwareFailureTest,
    ::testing::Values(
        StepFailureCase{"ProgrammingFails", {kWriteCodeMemory, 17}, false, 191, {kWriteCodeMemory}},
        StepFailureCase{"LoadDoneFails",
                        {kFirmwareLoadDone, 1},
                        false,
                        192,
                        {kWriteCodeMemory, kFirmwareLoadDone}},
        StepFailureCase{"PostUpdateFails",
                        {kPostUpdateRequest, 1},
                        true,
                        196,
                        {kPostUpdateRequest, kSetSerialNumber, kRestartRecorder}},
        StepFailureCase{"SetSerialFails",
                        {kSetSerialNumber, 1},
                        true,
                        196,
                        {kSetSerialNumber, kRestartRecorder}},
        StepFailureCase{"EntryEraseFails", {kEraseCodePage, 1}, false, 191, {kWriteCodeMemory}}),
    [](const auto& testCase) { return testCase.param.name; });

// After a later erase fails, nothing follows the last write: no load done and no restart, so the
// recorder is left without working firmware.
TEST_F(ReplaceFirmwareTest, AFailedProgrammingSendsNothingAfterTheLastWrite) {
  recorder_->faults.failRules = {{kEraseCodePage, 5}};
  EXPECT_FALSE(ReplaceFirmware(images_, &identity_, ShowOutcomeOnConsole, &report_));
  EXPECT_EQ(recorder_->log.exchanges.size(), 2u + 189u);
  EXPECT_EQ(SimFirmwareVersion(*recorder_), 0) << "a half-written firmware does not answer";
}

// Installs the driver tap for every test, so tests can read what it noted about restarts and
// opens.
class FirmwareEdgeTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    tap_ = &InstallDriverTap(&run_, recorder_.get());
  }
  // A new console for a second run on the recorder as the first one left it.
  void FreshConsole() { host_ = &StartInProcessRun(&run_, recorder_.get(), SampleImages(), 1); }
  // The last size characters of the console output, or all of it when the output is shorter.
  std::string Tail(size_t size) const {
    const std::string& output = host_->output;
    return output.substr(output.size() < size ? 0 : output.size() - size);
  }
  DriverTap* tap_ = nullptr;
};

// The recorder stays absent for 50 polls after a restart. The run still ends with the success
// lines, and the open count is unchanged since the last restart, so the program never polled after
// it.
TEST_F(FirmwareEdgeTest, NothingWaitsForTheLastRestart) {
  recorder_->device.bootLoaderVersion = 0x0201;
  recorder_->presence.restartAbsentPolls = 50;
  Keys("yl ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::string end = kReplacingFirmware + kStepOk + kPressAnyKey;
  EXPECT_EQ(Tail(end.size()), end);
  EXPECT_EQ(recorder_->log.exchanges.back().request, kRestartRecorder);
  EXPECT_EQ(recorder_->log.opens, tap_->opensAtLastRestart)
      << "no presence test after the last restart";
}

// A failed request of an entry to the boot loader is not examined; the programming that follows
// shows whether the recorder entered its boot loader.
struct BootLoaderEntryCase {
  const char* name;
  uint16_t bootLoader;
  std::string outcome;
};

class EntryFailureTest : public FirmwareEdgeTest,
                         public ::testing::WithParamInterface<BootLoaderEntryCase> {};

// The first run fails at the programming yet still restarts the recorder and never sends load
// done. After the faults and the log are cleared, a second run on a new console must succeed from
// the state the first run left.
TEST_P(EntryFailureTest, TheProgrammingFailsAndARerunRecovers) {
  const BootLoaderEntryCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  recorder_->faults.failRules = {{kEraseCodePage, 1}};  // the entry's erase of page 0x0200
  Keys(c.bootLoader < 0x0201 ? "yly " : "yl ");
  ASSERT_EQ(RunUpdater(), 0);
  EXPECT_EQ(Tail(c.outcome.size() + kPressAnyKey.size()), c.outcome + kPressAnyKey);
  EXPECT_EQ(CountRequests(*recorder_, kRestartRecorder), 1) << "the restart is sent all the same";
  EXPECT_EQ(CountRequests(*recorder_, kFirmwareLoadDone), 0);

  // The recorder object is kept, so the rerun starts from whatever the failed entry left in the
  // simulated device.
  recorder_->faults.failRules.clear();
  recorder_->log.exchanges.clear();
  FreshConsole();
  Keys(c.bootLoader < 0x0201 ? "yly " : "yl ");
  ASSERT_EQ(RunUpdater(), 0);
  const std::string end = kReplacingFirmware + kStepOk + kPressAnyKey;
  EXPECT_EQ(Tail(end.size()), end);
}

// A boot loader of 0x0200 makes the failure show at the boot-loader step; 0x0201 makes it show at
// the firmware step.
INSTANTIATE_TEST_SUITE_P(Entries, EntryFailureTest,
                         ::testing::Values(BootLoaderEntryCase{"BootLoaderStep", 0x0200,
                                                               kReplacingBootLoader + kStepFailed},
                                           BootLoaderEntryCase{"FirmwareStep", 0x0201,
                                                               kReplacingFirmware + kStepFailed}),
                         [](const auto& testCase) { return testCase.param.name; });

}  // namespace
