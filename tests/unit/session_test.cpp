// The start of a run: guard, connection wait and identification, with the exact console text.
#include <cstring>

#include "app/console.h"
#include "app/session.h"
#include "protocol/command_set.h"
#include "tests/support/console_texts.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/sim_fixture.h"

namespace {

class SessionTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    host_->msPerClockRead = 0;
  }
  // The run's record of where its recorder sits, lent to the link as a run lends it.
  RecorderPlace place_ = {false, {}};
  const RecorderPlaceLoan placeLent_{&place_};
};

TEST_F(SessionTest, ASecondCopyIsRefusedWithoutTouchingTheDriver) {
  host_->guard = GuardResult::kAlreadyExists;
  TypeKey('x');
  const SessionStart start = StartSession(&place_);
  EXPECT_FALSE(start.identified);
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(host_->output, kBanner + kGuardTaken + kPressAnyKey);
  EXPECT_EQ(host_->keyReads, 1);
  EXPECT_EQ(recorder_->log.opens, 0u);
}

TEST_F(SessionTest, AGuardThatCannotBeCreatedLetsTheRunGoOn) {
  host_->guard = GuardResult::kFailed;
  EXPECT_TRUE(StartSession(&place_).identified);
}

TEST_F(SessionTest, APresentRecorderIsTestedTwiceThenIdentified) {
  const SessionStart start = StartSession(&place_);
  ASSERT_TRUE(start.identified);
  EXPECT_EQ(host_->output, kBanner + Identification("1.0", "1.3", "ABCDE12345"));
  EXPECT_EQ(recorder_->log.descriptorReads, 2u + 3u)
      << "two presence tests, then one search per request";
  EXPECT_EQ(host_->keyReads, 0);
}

// A recorder that the system does not let the program open is named once a run, however often the
// wait tests for it; a later run in the same process names it again.
TEST_F(SessionTest, AnAccessDeniedRecorderIsNamedOnceEachRun) {
  ScriptedDriver& driver = InstallScriptedDriver();
  ScriptedDevice denied;
  denied.opens = DriverResult::kAccessDenied;
  driver.devices.push_back(denied);
  for (int run = 0; run < 2; ++run) {
    host_->output.clear();
    host_->errors.clear();
    TypeKey(static_cast<char>(kKeyEsc));
    const SessionStart start = StartSession(&place_);
    EXPECT_FALSE(start.identified);
    EXPECT_EQ(start.exitCode, 0);
    EXPECT_EQ(host_->output, kBanner + kNotConnected) << "run " << run;
    EXPECT_EQ(host_->errors, std::string("vkupdate: ") + kScriptedAccessDeniedHint)
        << "run " << run;
    EXPECT_GE(driver.Count("open"), 3 * (run + 1)) << "the wait tested the recorder again";
  }
}

// Two recorders at the start: which one the user means cannot be told, so neither is asked
// anything, whichever sorts first.
class TwoRecordersAtStartTest : public SessionTest, public ::testing::WithParamInterface<int> {};

TEST_P(TwoRecordersAtStartTest, EndBeforeTheIdentificationWithNothingSent) {
  const int secondSlot = GetParam();
  const int firstSlot = secondSlot == 0 ? 1 : 0;
  recorder_->bus.slots[0] = SimSlot::kEmpty;
  recorder_->bus.slots[firstSlot] = SimSlot::kRecorder;
  recorder_->bus.recorderSlot = firstSlot;
  recorder_->bus.slots[2] = SimSlot::kOtherDevice;
  AddSimSecondRecorder(recorder_.get(), secondSlot, 0);
  TypeKey('y');
  const SessionStart start = StartSession(&place_);
  EXPECT_FALSE(start.identified);
  EXPECT_EQ(start.exitCode, 0);
  EXPECT_EQ(host_->output, kBanner + kConnected + kPressAnyKey);
  EXPECT_EQ(host_->errors, SeveralRecorders(2));
  EXPECT_EQ(host_->keyReads, 1);
  EXPECT_TRUE(recorder_->log.exchanges.empty());
  EXPECT_TRUE(recorder_->bus.second->log.exchanges.empty());
  EXPECT_EQ(recorder_->log.openHandles, 0);
}

INSTANTIATE_TEST_SUITE_P(Slots, TwoRecordersAtStartTest, ::testing::Values(0, 5),
                         [](const ::testing::TestParamInfo<int>& slot) {
                           return slot.param == 0 ? std::string("SecondSortsFirst")
                                                  : std::string("SecondSortsLast");
                         });

TEST_F(SessionTest, AWaitEndedByTwoRecordersIdentifiesNeither) {
  recorder_->presence.plugged = false;
  recorder_->presence.plugAtMs = 25;
  SimRecorder* second = AddSimSecondRecorder(recorder_.get(), 3, 0);
  second->presence.plugged = false;
  host_->onPause = [](uint64_t now) {
    if (now == 25)
      ActiveSimRecorder()->bus.second->presence.plugged = true;  // both arrive together
  };
  TypeKey('y');
  const SessionStart start = StartSession(&place_);
  EXPECT_FALSE(start.identified);
  EXPECT_EQ(host_->output, kBanner + kNotConnected + kConnected + kPressAnyKey);
  EXPECT_EQ(host_->errors, SeveralRecorders(2));
  EXPECT_TRUE(recorder_->log.exchanges.empty());
  EXPECT_TRUE(second->log.exchanges.empty());
}

TEST_F(SessionTest, WaitsForARecorderPluggedInLater) {
  recorder_->presence.plugged = false;
  recorder_->presence.plugAtMs = 25;
  ASSERT_TRUE(StartSession(&place_).identified);
  EXPECT_EQ(host_->output.rfind(kBanner + kNotConnected + kConnected, 0), 0u);
  EXPECT_GE(host_->nowMs, 25u);
  EXPECT_LE(host_->nowMs, 27u) << "the wait ends within one pass";
}

TEST_F(SessionTest, EscWithTheRecorderStillAbsentEndsSilently) {
  recorder_->presence.plugged = false;
  TypeKey('a');
  TypeSpecialKey(0x3B);  // F1: both codes are read, neither is taken for Esc
  TypeKey(27);
  const SessionStart start = StartSession(&place_);
  EXPECT_FALSE(start.identified);
  EXPECT_EQ(start.exitCode, 0);
  EXPECT_EQ(host_->output, std::string(kBanner) + kNotConnected);
  EXPECT_EQ(host_->keyReads, 4);
  EXPECT_TRUE(recorder_->log.exchanges.empty());
}

TEST_F(SessionTest, EscAfterTheRecorderArrivedStillIdentifiesIt) {
  recorder_->presence.plugged = false;
  TypeKey(27);
  // The recorder arrives between the pass's presence test and its key read.
  host_->onKeyRead = [] { ActiveSimRecorder()->presence.plugged = true; };
  ASSERT_TRUE(StartSession(&place_).identified);
  EXPECT_NE(host_->output.find(kConnected), std::string::npos);
}

TEST_F(SessionTest, AnAbsentRecorderNeverPrintsAnythingMoreAndKeepsWaiting) {
  recorder_->presence.plugged = false;
  host_->onPause = [](uint64_t now) {
    if (now == 500) TypeKey(27);
  };
  EXPECT_FALSE(StartSession(&place_).identified);
  EXPECT_EQ(host_->nowMs, 500u) << "one pause of 1 ms per pass";
  EXPECT_EQ(host_->output, std::string(kBanner) + kNotConnected);
}

struct IdentityCase {
  const char* name;
  std::string bootLoader;  // "none" or a version word in hex
  std::string firmware;
  std::string serial;
  std::vector<SimFailRule> fails;
  std::string lines;  // what follows kConnected
  bool identified;
};

uint16_t Hex(const std::string& text) {
  return static_cast<uint16_t>(std::stoul(text, nullptr, 16));
}

class IdentityTest : public SessionTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, ShowsVersionsAndSerialExactly) {
  const IdentityCase& c = GetParam();
  recorder_->device.bootLoaderAnswers = c.bootLoader != "none";
  recorder_->device.bootLoaderVersion = c.bootLoader != "none" ? Hex(c.bootLoader) : 0;
  SetSimFirmware(recorder_.get(), c.firmware != "none", c.firmware != "none" ? Hex(c.firmware) : 0);
  SetSimSerial(recorder_.get(), c.serial.c_str());
  recorder_->faults.failRules = c.fails;
  TypeKey('q');
  const SessionStart start = StartSession(&place_);
  EXPECT_EQ(start.identified, c.identified);
  EXPECT_EQ(host_->output, kBanner + kConnected + c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Recorders, IdentityTest,
    ::testing::Values(
        IdentityCase{"Versions1_5And1_10",
                     "0105",
                     "010A",
                     "S1",
                     {},
                     BootLoaderVersionLine("1.5") + FirmwareVersionLine("1.10") + SerialLine("S1"),
                     true},
        IdentityCase{"Version2_0",
                     "0200",
                     "0200",
                     "S2",
                     {},
                     BootLoaderVersionLine("2.0") + FirmwareVersionLine("2.0") + SerialLine("S2"),
                     true},
        IdentityCase{"NoBootLoader", "none", "none", "S3", {}, kNoBootLoader + kPressAnyKey, false},
        IdentityCase{
            "BootLoaderZero", "0000", "0103", "S4", {}, kNoBootLoader + kPressAnyKey, false},
        IdentityCase{"FallbackToOnePointZero",
                     "none",
                     "0205",
                     "S5",
                     {},
                     BootLoaderVersionLine("1.0") + FirmwareVersionLine("2.5") + SerialLine("S5"),
                     true},
        IdentityCase{"FirmwareUnavailableSerialFromCodeMemory",
                     "0200",
                     "none",
                     "CODEMEM0123456789ABC",
                     {},
                     BootLoaderVersionLine("2.0") + FirmwareVersionLine("") +
                         SerialLine("CODEMEM0123456789ABC"),
                     true},
        IdentityCase{"TwentyOneCharactersShowTwenty",
                     "0100",
                     "0103",
                     "ABCDEFGHIJKLMNOPQRSTU",
                     {},
                     BootLoaderVersionLine("1.0") + FirmwareVersionLine("1.3") +
                         SerialLine("ABCDEFGHIJKLMNOPQRST"),
                     true},
        IdentityCase{"FailedSerialReadShowsEmpty",
                     "0100",
                     "0103",
                     "ABCDE12345",
                     {{kGetSerialNumber, 0}},
                     BootLoaderVersionLine("1.0") + FirmwareVersionLine("1.3") + SerialLine(""),
                     true},
        IdentityCase{"FailedCodeMemoryReadShowsEmpty",
                     "0100",
                     "none",
                     "ABCDE12345",
                     {{kReadCodeMemory, 0}},
                     BootLoaderVersionLine("1.0") + FirmwareVersionLine("") + SerialLine(""),
                     true}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(SessionTest, IdentityHoldsWhatWasShown) {
  SetSimSerial(recorder_.get(), "ABCDEFGHIJKLMNOPQRSTU");
  const SessionStart start = StartSession(&place_);
  EXPECT_EQ(start.identity.bootLoaderVersion, 0x0100);
  EXPECT_EQ(start.identity.firmwareVersion, 0x0103);
  EXPECT_EQ(start.identity.serialNumber.bytes[19], 'T');
  EXPECT_EQ(start.identity.serialNumber.bytes[20], 0);
  EXPECT_STREQ(start.programPath, "/opt/vkupdate/vkupdate");
}

// A recorder chooses the bytes of its serial number: every control byte is shown as '?', every
// other byte as it is, and the identity keeps the recorder's own bytes.
struct ShownSerialCase {
  const char* name;
  std::string serial;  // as the recorder holds it
  std::string shown;   // on the serial-number line
};

void PrintTo(const ShownSerialCase& c, std::ostream* out) {
  *out << c.name;
}

class ShownSerialTest : public SessionTest,
                        public ::testing::WithParamInterface<ShownSerialCase> {};

TEST_P(ShownSerialTest, ControlBytesAreShownAsQuestionMarks) {
  const ShownSerialCase& c = GetParam();
  SetSimSerial(recorder_.get(), c.serial.c_str());
  const SessionStart start = StartSession(&place_);
  ASSERT_TRUE(start.identified);
  EXPECT_EQ(host_->output, kBanner + Identification("1.0", "1.3", c.shown));
  const std::string kept(reinterpret_cast<const char*>(start.identity.serialNumber.bytes));
  EXPECT_EQ(kept, c.serial.substr(0, 20)) << "the identity keeps the recorder's bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Serials, ShownSerialTest,
    ::testing::Values(
        ShownSerialCase{"Printable", "ABCDE12345", "ABCDE12345"},
        ShownSerialCase{"EveryPrintableAsciiEdge", " !~AZaz09", " !~AZaz09"},
        // The ends of the control ranges, each beside the byte past it.
        ShownSerialCase{"FirstControlByte", "\x01", "?"},
        ShownSerialCase{"LastControlByteBelowSpace", "A\x1f B", "A? B"},
        ShownSerialCase{"DeleteAfterTilde", "~\x7f", "~?"},
        ShownSerialCase{"LastC1ControlBeforeNoBreakSpace", "\x9f\xa0", "?\xa0"},
        ShownSerialCase{"ClearScreenSequence", "AB\x1b[2J\x1b[HCD", "AB?[2J?[HCD"},
        ShownSerialCase{"TitleSequenceEndedByBell", "\x1b]0;x\x07OK", "?]0;x?OK"},
        ShownSerialCase{"RawC1Controls",
                        "A\x9b"
                        "31mB\x80\x9f\x85",
                        "A?31mB???"},
        ShownSerialCase{"C1InUtf8",
                        "A\xc2\x9b"
                        "31mB\xc2\x85",
                        "A\xc2?31mB\xc2?"},
        ShownSerialCase{"BellBackspaceDelete",
                        "\x07"
                        "AB\x08\x08XY\x7f",
                        "?AB??XY?"},
        ShownSerialCase{"TabsAndLineEnds", "A\tB\rC\nD", "A?B?C?D"},
        ShownSerialCase{"Utf8TextStaysAsItIs", "K\xc3\xa9sh-\xc3\xb6", "K\xc3\xa9sh-\xc3\xb6"},
        // The rule is by byte: a UTF-8 continuation byte in 0x80 to 0x9F is shown as '?' too.
        ShownSerialCase{"Utf8ContinuationInTheC1Range", "\xe2\x82\xac", "\xe2?\xac"},
        ShownSerialCase{"HighBytesOutsideC1", "\xa0\xff\xc3\xa0", "\xa0\xff\xc3\xa0"},
        ShownSerialCase{"TwentyOneControlBytesShowTwenty", std::string(21, '\x1b'),
                        std::string(20, '?')}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(ShowableDeviceText, StopsAtTheFirstZeroByteOrTheLength) {
  const uint8_t text[] = {'A', 0x1B, 'B', 0, 0x07, 'C'};
  char shown[sizeof(text) + 1];
  ShowableDeviceText(text, sizeof(text), shown);
  EXPECT_STREQ(shown, "A?B");
  const uint8_t unterminated[] = {0x9B, 'x', 0x7F};
  char shownAll[sizeof(unterminated) + 1];
  std::memset(shownAll, 'Z', sizeof(shownAll));
  ShowableDeviceText(unterminated, sizeof(unterminated), shownAll);
  EXPECT_STREQ(shownAll, "?x?");
}

// The place of the recorder found right before the first request is kept by the session and handed
// to the link: after it, a recorder elsewhere is not taken for it.
TEST_F(SessionTest, KeepsWhereTheIdentifiedRecorderSits) {
  ScriptedDriver& driver = InstallScriptedDriver();
  ScriptedDevice recorder;
  recorder.location = "3-1.4";
  driver.devices.push_back(recorder);
  driver.vendorReply = {0x01, 0x02};
  const SessionStart start = StartSession(&place_);
  ASSERT_TRUE(start.identified);
  EXPECT_TRUE(start.place.known);
  EXPECT_STREQ(start.place.location.text, "3-1.4");
  driver.devices[0].location = "3-2";
  EXPECT_EQ(CountRecorders(), 0) << "a recorder on another port is not the one identified";
  driver.devices[0].location = "3-1.4";
  EXPECT_EQ(CountRecorders(), 1);
}

// Where the driver cannot tell where this recorder sits (or tells no places at all), the run goes
// on with any single recorder: one elsewhere after a restart is taken for it. The user is told
// once, in the driver's words, before anything is written; a place that is noted is not spoken of.
TEST_F(SessionTest, APlaceThatCannotBeToldIsSaidOnceAndAnyRecorderCounts) {
  const std::string said = std::string("vkupdate: ") + kScriptedPlaceUnknownHint;
  for (const bool driverTellsPlaces : {true, false}) {
    ScriptedDriver& driver = InstallScriptedDriver();
    driver.hintsPlaceUnknown = true;
    DriverSteps steps = Driver();
    if (!driverTellsPlaces) steps.locate = nullptr;
    SetDriverSteps(&steps);
    driver.devices.push_back(ScriptedDevice{});
    driver.vendorReply = {0x01, 0x02};
    host_->errors.clear();
    const SessionStart start = StartSession(&place_);
    ASSERT_TRUE(start.identified);
    EXPECT_FALSE(start.place.known);
    EXPECT_EQ(host_->errors, said) << "said once, before anything is written";
    driver.devices[0].location = "3-2";
    EXPECT_EQ(CountRecorders(), 1) << "a recorder anywhere counts";
    EXPECT_EQ(host_->errors, said);
    driver.devices[0].location = "3-1.4";
    host_->errors.clear();
    const SessionStart located = StartSession(&place_);
    ASSERT_TRUE(located.identified);
    EXPECT_EQ(located.place.known, driverTellsPlaces);
    EXPECT_EQ(host_->errors, driverTellsPlaces ? "" : said);
  }
}

// A recorder that the system lists while its driver has no name for it is named once a run, and
// only once it has stayed so for a while: one that has just arrived is listed before its driver
// has it.
TEST_F(SessionTest, ARecorderWithoutItsDriverIsNamedOnceAfterAWhile) {
  ScriptedDriver& driver = InstallScriptedDriver();
  driver.absence = DriverResult::kNotBound;
  for (int run = 0; run < 2; ++run) {
    host_->output.clear();
    host_->errors.clear();
    host_->nowMs = 0;
    host_->onPause = [](uint64_t nowMs) {
      TheFakeHost().nowMs = nowMs + 100;
      // Until shortly before the hint is due the wait says nothing; Esc once it is long past.
      if (nowMs < kNotBoundHintAfterMs - 200) {
        EXPECT_EQ(TheFakeHost().errors, "") << nowMs;
      }
      if (nowMs >= 3 * kNotBoundHintAfterMs && TheFakeHost().keyCodes.empty()) {
        TypeKey(static_cast<char>(kKeyEsc));
      }
    };
    const SessionStart start = StartSession(&place_);
    EXPECT_FALSE(start.identified);
    EXPECT_EQ(host_->output, kBanner + kNotConnected) << "run " << run;
    EXPECT_EQ(host_->errors, std::string("vkupdate: ") + kScriptedNotBoundHint) << "run " << run;
    // Asked at most once a second (the system's list costs more than a presence test), and no
    // more once said: at 0, 1 and 2 s of a wait of 6 s with a presence test every 100 ms.
    EXPECT_EQ(driver.Count("absence"), 3 * (run + 1)) << "run " << run;
  }
  host_->onPause = nullptr;
}

// What the connection wait says of a recorder that is there but cannot be reached, as the driver's
// answers change while it waits: each hint once a run, with a flag of its own; the not-bound hint
// only after the recorder has stayed so for 2 s without a break. A presence test every 100 ms; the
// driver is asked why the recorder is absent at most once a second.
enum class Absence { kNothingListed, kNotBound, kAccessDenied };

struct AbsenceStretch {
  uint64_t fromMs;
  Absence absence;
};

struct HintCase {
  const char* name;
  std::vector<AbsenceStretch> stretches;  // in order, the first from 0
  uint64_t escAtMs;
  std::vector<std::pair<uint64_t, std::string>> hints;  // when each line was said, and the line
};

void PrintTo(const HintCase& c, std::ostream* out) {
  *out << c.name;
}

const HintCase* gHintCase = nullptr;
ScriptedDriver* gHintDriver = nullptr;
std::vector<std::pair<uint64_t, std::string>> gHintsSaid;
size_t gErrorsSeen = 0;

void SetAbsence(uint64_t nowMs) {
  Absence absence = Absence::kNothingListed;
  for (const AbsenceStretch& stretch : gHintCase->stretches) {
    if (stretch.fromMs <= nowMs) absence = stretch.absence;
  }
  ScriptedDriver& driver = *gHintDriver;
  driver.devices.clear();
  driver.absence = absence == Absence::kNotBound ? DriverResult::kNotBound : DriverResult::kGone;
  if (absence == Absence::kAccessDenied) {
    ScriptedDevice denied;
    denied.opens = DriverResult::kAccessDenied;
    driver.devices.push_back(denied);
  }
}

// Notes what standard error has gained since the last note, as said at passMs.
void NoteHintsSaid(uint64_t passMs) {
  const std::string& errors = TheFakeHost().errors;
  if (errors.size() > gErrorsSeen) {
    gHintsSaid.emplace_back(passMs, errors.substr(gErrorsSeen));
    gErrorsSeen = errors.size();
  }
}

// The pause after the presence test of a pass (the clock moved on by 1 ms): on to the next pass.
void NextPass(uint64_t pausedAtMs) {
  FakeHost& host = TheFakeHost();
  const uint64_t passMs = pausedAtMs - 1;
  NoteHintsSaid(passMs);
  host.nowMs = passMs + 100;
  SetAbsence(host.nowMs);
  if (host.nowMs >= gHintCase->escAtMs && host.keyCodes.empty())
    TypeKey(static_cast<char>(kKeyEsc));
}

class AbsenceHintTest : public SessionTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(AbsenceHintTest, EachHintIsSaidOnceAtItsTime) {
  const HintCase& c = GetParam();
  gHintDriver = &InstallScriptedDriver();
  gHintCase = &c;
  gHintsSaid.clear();
  gErrorsSeen = 0;
  SetAbsence(0);
  host_->onPause = NextPass;
  const SessionStart start = StartSession(&place_);
  NoteHintsSaid(host_->nowMs);  // the presence test after the wait
  host_->onPause = nullptr;
  EXPECT_FALSE(start.identified);
  EXPECT_EQ(host_->output, kBanner + kNotConnected);
  EXPECT_EQ(gHintsSaid, c.hints);
}

const std::string kDeniedLine = std::string("vkupdate: ") + kScriptedAccessDeniedHint;
const std::string kNotBoundLine = std::string("vkupdate: ") + kScriptedNotBoundHint;

INSTANTIATE_TEST_SUITE_P(
    Stretches, AbsenceHintTest,
    ::testing::Values(
        HintCase{"NotBoundForTwoSeconds", {{0, Absence::kNotBound}}, 2500, {{2000, kNotBoundLine}}},
        // Gone in between (as the driver is asked at 2 s): the 2 s start again once it is back.
        HintCase{
            "NotBoundAgainAfterTheRecorderWasGone",
            {{0, Absence::kNotBound}, {1500, Absence::kNothingListed}, {2500, Absence::kNotBound}},
            5500,
            {{5000, kNotBoundLine}}},
        HintCase{
            "NotBoundAgainAfterTheRecorderWasDenied",
            {{0, Absence::kNotBound}, {1500, Absence::kAccessDenied}, {1600, Absence::kNotBound}},
            4500,
            {{1500, kDeniedLine}, {3600, kNotBoundLine}}},
        HintCase{"AccessDeniedThenNotBound",
                 {{0, Absence::kAccessDenied}, {500, Absence::kNotBound}},
                 3000,
                 {{0, kDeniedLine}, {2500, kNotBoundLine}}},
        HintCase{
            "NotBoundThenAccessDeniedThenNotBoundAgain",
            {{0, Absence::kNotBound}, {2500, Absence::kAccessDenied}, {3000, Absence::kNotBound}},
            6000,
            {{2000, kNotBoundLine}, {2500, kDeniedLine}}}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
