// The driver link against a scripted driver: the search, the records, the bulk loops and the
// restart wait.
#include <gtest/gtest.h>

#include "link/driver_link.h"
#include "link/records.h"
#include "tests/support/fake_host.h"
#include "tests/support/scripted_driver.h"

namespace {

// Each test runs with a freshly installed fake host and scripted driver, and with place_ lent to
// the link for the fixture's whole life. place_ is declared before placeLent_, so it exists when
// the loan is built and outlives it when both are destroyed in reverse order.
class LinkTest : public ::testing::Test {
 protected:
  // The fake host goes in before the scripted driver. driver_ keeps the address of the driver that
  // InstallScriptedDevice-style setup returns. Devices pushed into driver_->devices take names by
  // their index, so device 8 is the one named "...-8".
  void SetUp() override {
    InstallFakeHost();
    driver_ = &InstallScriptedDriver();
  }
  // A device with vendor id 0x1234, which the search never counts as a recorder (see
  // OtherDeviceFirst and OtherDeviceAfter).
  ScriptedDevice Other() {
    ScriptedDevice device;
    device.vendorId = 0x1234;
    return device;
  }
  // Opening this name returns kGone, so the name is tried but nothing answers at it.
  ScriptedDevice Missing() {
    ScriptedDevice device;
    device.opens = DriverResult::kGone;
    return device;
  }
  // The first vendor request handed to the driver.
  const ScriptedCall* VendorCall() const {
    // Scans the recorded calls in order and stops at the first with step "vendor", so later vendor
    // requests in the same test are ignored.
    for (const ScriptedCall& call : driver_->calls)
      if (call.step == "vendor") return &call;
    // No vendor request reached the driver; VendorDevice turns this into -1.
    return nullptr;
  }
  // The device that took the vendor request.
  int VendorDevice() const { return VendorCall() != nullptr ? VendorCall()->device : -1; }
  // Not owned: it points at the driver installed in SetUp and is valid only for the current test.
  ScriptedDriver* driver_;
  // The run's record of where its recorder sits, lent to the link for the test.
  RecorderPlace place_ = {false, {}};
  // Lends &place_ for as long as the fixture lives. With place_ holding false, no place is kept
  // and any single recorder is taken; PlaceTest fills place_ in later, and the link sees the
  // change through the loan.
  const RecorderPlaceLoan placeLent_{&place_};
};

// The expected strings are C escapes for the name \\.\ezusb-N. For 8 that is 13 characters plus
// the terminator, which fits in name[16].
TEST_F(LinkTest, DeviceNamesFollowTheTemplate) {
  char name[16];
  BuildDeviceName(0, name);
  EXPECT_STREQ(name, "\\\\.\\ezusb-0");
  BuildDeviceName(8, name);
  EXPECT_STREQ(name, "\\\\.\\ezusb-8");
}

// One search layout: device kinds by name index, and what the search and CountRecorders should
// report for it.
struct SearchCase {
  const char* name;
  std::vector<int> layout;  // per digit: 0 none, 1 recorder, 2 other device, 3 failing descriptor,
                            // 4 descriptor ending before byte 12
  int expectedDevice;       // -1: not found
  // What CountRecorders must return; a value above 1 also picks kSeveralRecorders as the expected
  // failure.
  int expectedRecorders;
};

// Joins the LinkTest fixture with the SearchCase parameter.
class SearchTest : public LinkTest, public ::testing::WithParamInterface<SearchCase> {};

// Every call in this test goes through the same search. SendVendorRequest, BulkTransfer,
// CountRecorders and IsRecorderPresent must agree on the outcome, and none may leave a handle
// open.
TEST_P(SearchTest, FindsTheOnlyRecorderAfterLookingAtEveryNameAndClosesEverythingElse) {
  const SearchCase& c = GetParam();
  for (int kind : c.layout) {
    ScriptedDevice device;
    if (kind == 0) device = Missing();
    if (kind == 2) device = Other();
    if (kind == 3) device.descriptorOk = false;
    if (kind == 4) device.descriptorBytes = 11;
    driver_->devices.push_back(device);
  }
  // Two bytes, matching the length of 2 passed to both the vendor request and the bulk read.
  uint8_t reply[2];
  uint32_t done = 0;
  const DriverResult result = SendVendorRequest(kDirectionIn, 0xC6, 0, 0, 2, reply);
  const bool sent = Succeeded(result);
  // Picks the expected result. kOk when a device is taken; kSeveralRecorders when more than one
  // recorder is counted; kGone otherwise, which covers both no recorder and none in reach.
  const DriverResult cause = sent                      ? DriverResult::kOk
                             : c.expectedRecorders > 1 ? DriverResult::kSeveralRecorders
                                                       : DriverResult::kGone;
  EXPECT_EQ(result, cause);
  EXPECT_EQ(sent, c.expectedDevice >= 0);
  EXPECT_EQ(VendorDevice(), c.expectedDevice);
  // The open count equals the name count even when a recorder is found early. The search keeps
  // going because a second recorder at a later name must still make it refuse.
  EXPECT_EQ(driver_->Count("open"), kDeviceNameCount) << "every name is looked at";
  EXPECT_EQ(driver_->openHandles, 0) << "a device was left open";
  EXPECT_EQ(BulkTransfer(kDirectionIn, kReadPipe, 2, reply, &done), cause);
  EXPECT_EQ(CountRecorders(), c.expectedRecorders);
  EXPECT_EQ(IsRecorderPresent(), c.expectedDevice >= 0);
  EXPECT_EQ(driver_->openHandles, 0) << "a device was left open";
  // When no device is taken, the driver must see neither a vendor request nor a bulk read.
  if (c.expectedDevice < 0) {
    EXPECT_EQ(driver_->Count("vendor") + driver_->Count("bulk-read"), 0);
  }
}

// Worked traces. ThreeRecorders {1,2,1,3,1} puts recorders at 0, 2 and 4, an other device at 1 and
// a failing descriptor at 3: three are counted and none is taken. ShortDescriptorIsNotTheRecorder
// {4,0,1} has an 11-byte descriptor at 0, which is not counted, nothing at 1, and the recorder at
// 2. The two "Nine" cases show that the names run 0 through 8, so a device at index 9 is never
// opened.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SearchTest,
    ::testing::Values(SearchCase{"OnlyAtEight", {0, 0, 0, 0, 0, 0, 0, 0, 1}, 8, 1},
                      SearchCase{"AtNineIsNeverTried", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -1, 0},
                      SearchCase{"OtherDeviceFirst", {2, 1}, 1, 1},
                      SearchCase{"OtherDeviceAfter", {1, 2}, 0, 1},
                      SearchCase{"TwoRecordersNoneIsTaken", {0, 0, 1, 0, 0, 1}, -1, 2},
                      SearchCase{"TwoRecordersSideBySide", {1, 1}, -1, 2},
                      SearchCase{"SecondRecorderAtEight", {1, 0, 0, 0, 0, 0, 0, 0, 1}, -1, 2},
                      SearchCase{"ThreeRecorders", {1, 2, 1, 3, 1}, -1, 3},
                      SearchCase{
                          "RecorderAtNineIsNotASecond", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 1},
                      SearchCase{"FailingDescriptorIsNotTheRecorder", {3, 1}, 1, 1},
                      SearchCase{"ShortDescriptorIsNotTheRecorder", {4, 0, 1}, 2, 1},
                      SearchCase{"NoDevices", {}, -1, 0}),
    [](const ::testing::TestParamInfo<SearchCase>& testCase) { return testCase.param.name; });

// The ten-byte block, byte by byte: direction out is 0, request kind 2, recipient 0, reserved 0,
// request 0xE1, unused 0. Then value 0x1234 and index 0xABCD, each low byte first. The data length
// travels separately as call.length.
TEST_F(LinkTest, VendorRequestBlockIsPackedByteForByte) {
  driver_->devices.push_back(ScriptedDevice{});
  uint8_t data[3] = {1, 2, 3};
  ASSERT_TRUE(Succeeded(SendVendorRequest(kDirectionOut, 0xE1, 0x1234, 0xABCD, 3, data)));
  ASSERT_NE(VendorCall(), nullptr);
  const ScriptedCall& call = *VendorCall();
  EXPECT_EQ(call.block, (std::vector<uint8_t>{0, 2, 0, 0, 0xE1, 0, 0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(call.length, 3u);
  // The device is closed once the request is done, so the close is the driver's last call.
  EXPECT_EQ(driver_->calls.back().step, "close");
}

// What a driver reads back from the block, and the set-up packet's request-type byte it makes of
// it: every field in its own bytes, and a field too wide for its bits refused, not cut.
TEST(VendorRequestBlockTest, UnpacksWhatWasPackedAndGivesTheRequestType) {
  // Each case gives fields, whether they fit the request-type byte, and the expected byte.
  // Direction sits in bit 7, kind in bits 5–6 and recipient in bits 0–4. For example 0xA1 = 1<<7 |
  // 1<<5 | 1 and 0x7F = 0 | 3<<5 | 31. The three refused cases each overflow one field: direction
  // 2 needs two bits, kind 4 needs three, recipient 32 needs six.
  const struct {
    VendorRequestBlock fields;
    bool fits;
    uint8_t requestType;
  } kCases[] = {
      {VendorRequestToDevice(kDirectionOut, 0xE1, 0x1234, 0xABCD), true, 0x40},
      {VendorRequestToDevice(kDirectionIn, 0xEE, 0xFFC0, 0), true, 0xC0},
      {{kDirectionIn, 1, 1, 7, 0x0A, 9, 0x0102, 0x0304}, true, 0xA1},  // class, to an interface
      {{kDirectionOut, 3, 31, 0, 0, 0, 0, 0}, true, 0x7F},
      {{2, 2, 0, 0, 0xE1, 0, 0, 0}, false, 0},
      {{kDirectionOut, 4, 0, 0, 0xE1, 0, 0, 0}, false, 0},
      {{kDirectionOut, 2, 32, 0, 0xE1, 0, 0, 0}, false, 0},
  };
  // Each case packs the fields, unpacks them, compares every field, then derives the request type.
  for (const auto& c : kCases) {
    uint8_t block[kVendorRequestBlockSize];
    PackVendorRequestBlock(c.fields, block);
    const VendorRequestBlock back = UnpackVendorRequestBlock(block);
    EXPECT_EQ(std::vector<uint8_t>({back.direction, back.requestKind, back.recipient, back.reserved,
                                    back.request, back.unused}),
              std::vector<uint8_t>({c.fields.direction, c.fields.requestKind, c.fields.recipient,
                                    c.fields.reserved, c.fields.request, c.fields.unused}));
    EXPECT_EQ(back.value, c.fields.value);
    EXPECT_EQ(back.index, c.fields.index);
    // Preset to 0x55, which matches no expected byte, so a success that left the output unwritten
    // would show.
    uint8_t requestType = 0x55;
    // int{} makes the uint8_t direction print as a number in the failure message.
    ASSERT_EQ(RequestTypeOf(back, &requestType), c.fits) << int{c.fields.direction};
    if (!c.fits) continue;
    EXPECT_EQ(requestType, c.requestType);
    // A set-up packet made from it gives the same block again, reserved bytes aside.
    const VendorRequestBlock setup =
        VendorRequestOfSetup(requestType, back.request, back.value, back.index);
    // Only direction, kind and recipient are compared: the set-up packet carries no reserved or
    // unused bytes.
    EXPECT_EQ(std::vector<uint8_t>({setup.direction, setup.requestKind, setup.recipient}),
              std::vector<uint8_t>({back.direction, back.requestKind, back.recipient}));
  }
}

// A zero-length request must hand the driver a null buffer. When the driver refuses it, the
// failure is passed on and the device is still closed.
TEST_F(LinkTest, RequestWithoutDataStageHandsNoBuffer) {
  driver_->devices.push_back(ScriptedDevice{});
  EXPECT_TRUE(Succeeded(SendVendorRequest(kDirectionIn, 0x23, 0, 0, 0, nullptr)));
  ASSERT_NE(VendorCall(), nullptr);
  EXPECT_TRUE(VendorCall()->bufferNull);
  driver_->vendorResult = DriverResult::kRefused;
  EXPECT_FALSE(Succeeded(SendVendorRequest(kDirectionIn, 0x23, 0, 0, 0, nullptr)));
  EXPECT_EQ(driver_->openHandles, 0);
}

// With only a non-recorder present, the driver gets no vendor call, and both reply and done keep
// their sentinel values.
TEST_F(LinkTest, NoRecorderMeansNoDriverCallAndAnUntouchedBuffer) {
  driver_->devices.push_back(Other());
  driver_->vendorReply = {9, 9};
  uint8_t reply[2] = {0x55, 0x66};
  EXPECT_FALSE(Succeeded(SendVendorRequest(kDirectionIn, 0xC6, 0, 0, 2, reply)));
  EXPECT_EQ(driver_->Count("vendor"), 0);
  EXPECT_EQ(reply[0], 0x55);
  EXPECT_EQ(reply[1], 0x66);
  uint32_t done = 77;
  EXPECT_FALSE(Succeeded(BulkTransfer(kDirectionIn, kReadPipe, 10, reply, &done)));
  EXPECT_EQ(done, 77u) << "done is written only by a driver call";
}

// Direction 2 is neither in nor out. It is refused before the search, so the driver records no
// call at all, not even an open.
TEST_F(LinkTest, BulkTransferChecksDirectionBeforeAnySearch) {
  driver_->devices.push_back(ScriptedDevice{});
  uint8_t buffer[4];
  uint32_t done = 0;
  EXPECT_FALSE(Succeeded(BulkTransfer(2, kReadPipe, 4, buffer, &done)));
  EXPECT_TRUE(driver_->calls.empty());
}

// A single BulkTransfer caps its length at 16384 and does not loop: 16385 asked gives one read of
// 16384. The four-byte block carries the pipe, 2 for the read pipe and 1 for the write pipe here.
TEST_F(LinkTest, BulkTransferCutsToTheLargestTransferAndPassesThePipe) {
  driver_->devices.push_back(ScriptedDevice{});
  // Static, so the 20000-byte buffer does not sit on the stack.
  static uint8_t buffer[20000];
  uint32_t done = 0;
  ASSERT_TRUE(Succeeded(BulkTransfer(kDirectionIn, kReadPipe, 16385, buffer, &done)));
  ASSERT_TRUE(Succeeded(BulkTransfer(kDirectionOut, kWritePipe, 16384, buffer, &done)));
  std::vector<ScriptedCall> bulk;
  for (const ScriptedCall& call : driver_->calls)
    if (call.step.rfind("bulk", 0) == 0) bulk.push_back(call);
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].step, "bulk-read");
  EXPECT_EQ(bulk[0].length, 16384u);
  EXPECT_EQ(bulk[0].block, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(bulk[1].step, "bulk-write");
  EXPECT_EQ(bulk[1].length, 16384u);
  EXPECT_EQ(bulk[1].block, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// results are the scripted driver's answers to successive bulk calls. expectedAsks is the length
// handed to each bulk read, in order.
struct BulkLoopCase {
  const char* name;
  uint32_t length;
  std::vector<ScriptedBulkResult> results;
  std::vector<uint32_t> expectedAsks;
  uint32_t expectedMoved;
};

class BulkLoopTest : public LinkTest, public ::testing::WithParamInterface<BulkLoopCase> {};

// BulkReadAll keeps asking for whatever remains and returns the total moved; the device must be
// closed afterwards.
TEST_P(BulkLoopTest, AsksForWhatRemainsAndStopsWhereItMust) {
  const BulkLoopCase& c = GetParam();
  driver_->devices.push_back(ScriptedDevice{});
  driver_->bulkResults.assign(c.results.begin(), c.results.end());
  static uint8_t buffer[200000];
  const uint32_t moved = BulkReadAll(buffer, c.length);
  std::vector<uint32_t> asks;
  for (const ScriptedCall& call : driver_->calls)
    if (call.step == "bulk-read") asks.push_back(call.length);
  EXPECT_EQ(asks, c.expectedAsks);
  EXPECT_EQ(moved, c.expectedMoved);
  EXPECT_EQ(driver_->openHandles, 0);
}

// Traces. 135168 = 8 × 16384 + 4096 gives nine asks; with no scripted results the driver moves
// everything asked. A partial move of 1000 out of 2112 leads to a second ask of 1112. Three
// zero-byte successes in a row end the loop, so the fourth scripted result is never used. A pass
// that moves 100 resets that run: 2112 − 100 leaves 2012 for the next asks. A claim of 3001 bytes
// against 3000 asked counts as nothing moved and stops the loop.
INSTANTIATE_TEST_SUITE_P(
    Loops, BulkLoopTest,
    ::testing::Values(
        BulkLoopCase{"Nothing", 0, {}, {}, 0},
        BulkLoopCase{"WholeBlockInNinePasses",
                     135168,
                     {},
                     {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 4096},
                     135168},
        BulkLoopCase{
            "PartialMoveAsksForTheRest", 2112, {{DriverResult::kOk, 1000}}, {2112, 1112}, 2112},
        BulkLoopCase{"FailureStopsTheLoop",
                     40000,
                     {{DriverResult::kOk, 16384}, {DriverResult::kRefused, 0}},
                     {16384, 16384},
                     16384},
        BulkLoopCase{"ZeroByteSuccessesAreBounded",
                     2112,
                     {{DriverResult::kOk, 0},
                      {DriverResult::kOk, 0},
                      {DriverResult::kOk, 0},
                      {DriverResult::kOk, 0}},
                     {2112, 2112, 2112},
                     0},
        BulkLoopCase{"ZeroPassesCountOnlyInARow",
                     2112,
                     {{DriverResult::kOk, 0},
                      {DriverResult::kOk, 0},
                      {DriverResult::kOk, 100},
                      {DriverResult::kOk, 0},
                      {DriverResult::kOk, 0},
                      {DriverResult::kOk, 2012}},
                     {2112, 2112, 2112, 2012, 2012, 2012},
                     2112},
        BulkLoopCase{
            "ClaimingMoreThanAskedIsAFailure", 3000, {{DriverResult::kOk, 3001}}, {3000}, 0}),
    [](const ::testing::TestParamInfo<BulkLoopCase>& testCase) { return testCase.param.name; });

// The write loop behaves like the read loop on failure: 16384 bytes go through, the second write
// is refused, and the total is 16384.
TEST_F(LinkTest, BulkWriteStopsAtTheFirstFailedTransfer) {
  driver_->devices.push_back(ScriptedDevice{});
  driver_->bulkResults = {{DriverResult::kOk, 16384}, {DriverResult::kRefused, 0}};
  static uint8_t buffer[50000];
  EXPECT_EQ(BulkWriteAll(buffer, 50000), 16384u);
  EXPECT_EQ(driver_->Count("bulk-write"), 2);
}

// presence holds the scripted answers to successive presence tests, one used per test. This one is
// present twice, absent three times, then back, and the wait must use every answer before
// reporting kBack.
TEST_F(LinkTest, WaitForRestartSeesTheRecorderLeaveAndReturn) {
  driver_->devices.push_back(ScriptedDevice{});
  driver_->presence = {true, true, false, false, false, true};
  EXPECT_EQ(WaitForRestart(), RestartOutcome::kBack);
  EXPECT_TRUE(driver_->presence.empty());
  EXPECT_EQ(driver_->openHandles, 0);
}

// Absent at the very first test, so the leaving phase ends at once; the next answer brings the
// recorder back.
TEST_F(LinkTest, WaitForRestartReturnsAtOnceWhenAlreadyGoneAndThenBack) {
  driver_->devices.push_back(ScriptedDevice{});
  driver_->presence = {false, true};
  EXPECT_EQ(WaitForRestart(), RestartOutcome::kBack);
  EXPECT_TRUE(driver_->presence.empty());
}

// With no scripted presence the recorder stays present. Each fake clock read advances time by 10
// ms. The wait must stop soon after the first phase limit, without starting the second phase.
TEST_F(LinkTest, WaitForRestartGivesUpOnARecorderThatNeverLeaves) {
  driver_->devices.push_back(ScriptedDevice{});
  FakeHost& host = TheFakeHost();
  host.msPerClockRead = 10;
  EXPECT_EQ(WaitForRestart(), RestartOutcome::kStayed)
      << "a recorder that never left has not restarted";
  EXPECT_GE(host.nowMs, kRestartPhaseLimitMs);
  EXPECT_LT(host.nowMs, kRestartPhaseLimitMs + 100) << "the second phase is not waited for";
}

// Which of two recorders would come back cannot be told: the wait gives up at once.
TEST_F(LinkTest, WaitForRestartGivesUpAtOnceBesideASecondRecorder) {
  // Recorders at names 0 and 2, with another device at 1 between them. One presence test, a single
  // pass over every name, is enough to report kSeveralRecorders in under 100 ms.
  driver_->devices = {ScriptedDevice{}, Other(), ScriptedDevice{}};
  FakeHost& host = TheFakeHost();
  host.msPerClockRead = 10;
  EXPECT_EQ(WaitForRestart(), RestartOutcome::kSeveralRecorders);
  EXPECT_LT(host.nowMs, 100u) << "waited as if for one recorder";
  EXPECT_EQ(driver_->Count("open"), kDeviceNameCount) << "one presence test";
  EXPECT_EQ(driver_->openHandles, 0);
}

// A second recorder that turns up during the wait, at another name: in either half of the wait
// the two are never taken for the one recorder leaving or coming back.
struct SecondArrivalCase {
  // Name of the case, shown by PrintTo.
  const char* name;
  std::deque<bool> first;   // the recorder being updated, at name 0, test by test
  std::deque<bool> second;  // the other recorder, at name 2
  // Number of presence tests the wait makes before it ends; each one opens every name.
  int presenceTests;        // until the wait ends
};

void PrintTo(const SecondArrivalCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondArrivalTest : public LinkTest,
                          public ::testing::WithParamInterface<SecondArrivalCase> {};

// Each device answers presence from its own queue. The open count is therefore presenceTests ×
// kDeviceNameCount.
TEST_P(SecondArrivalTest, WaitForRestartGivesUpOnTheTwo) {
  const SecondArrivalCase& c = GetParam();
  ScriptedDevice first;
  first.presence = c.first;
  ScriptedDevice second;
  second.presence = c.second;
  driver_->devices = {first, Other(), second};
  TheFakeHost().msPerClockRead = 10;
  EXPECT_EQ(WaitForRestart(), RestartOutcome::kSeveralRecorders);
  EXPECT_EQ(driver_->Count("open"), c.presenceTests * kDeviceNameCount);
  EXPECT_EQ(driver_->openHandles, 0);
}

// Trace for BeforeTheRecorderLeft: at test 1 only the first is present; at test 2 both are, so the
// wait stops after two tests.
INSTANTIATE_TEST_SUITE_P(
    Waits, SecondArrivalTest,
    ::testing::Values(
        SecondArrivalCase{"BothThereFromTheStart", {true}, {true}, 1},
        SecondArrivalCase{"BeforeTheRecorderLeft", {true, true}, {false, true}, 2},
        // Gone at the second test; at the third, back beside the other one: two where
        // one was awaited.
        SecondArrivalCase{
            "WithTheRecorderComingBack", {true, false, true}, {false, false, true}, 3},
        SecondArrivalCase{
            "AfterALongerAbsence", {true, false, false, true}, {false, false, false, true}, 4}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Present once, then absent for 200000 tests of 1 ms each. That is more than the phase limit, so
// the wait ends with kNotBack soon after the limit.
TEST_F(LinkTest, WaitForRestartGivesUpOnARecorderThatNeverComesBack) {
  driver_->devices.push_back(ScriptedDevice{});
  driver_->presence = std::deque<bool>(200000, false);
  driver_->presence.front() = true;
  FakeHost& host = TheFakeHost();
  EXPECT_EQ(WaitForRestart(), RestartOutcome::kNotBack);
  EXPECT_GE(host.nowMs, kRestartPhaseLimitMs);
  EXPECT_LT(host.nowMs, kRestartPhaseLimitMs + 100);
}

// The notice of a long restart wait: once, after 5 s, with the longest time still to wait; never
// for a recorder that comes back sooner.
std::vector<uint64_t> gNotices;
// The notice hook: it records each remaining-time value it is given, in order.
void RecordNotice(uint64_t remainingMs) {
  gNotices.push_back(remainingMs);
}

struct WaitNoticeCase {
  const char* name;
  uint64_t absentPolls;  // presence tests that find the recorder gone, one clock read (1 ms) each
  RestartOutcome outcome;
  std::vector<uint64_t> notices;
};

void PrintTo(const WaitNoticeCase& c, std::ostream* os) {
  *os << c.name;
}

// The recorder leaves after the first test, 1 ms in: at 5 s the second phase has 55001 ms to go.
class RestartNoticeTest : public LinkTest, public ::testing::WithParamInterface<WaitNoticeCase> {};

// Presence runs: present, then absentPolls absences, then present. Host services are a copy of the
// fake host's with the notice hook added. InstallFakeHost afterwards puts plain services back
// before the notices are checked.
TEST_P(RestartNoticeTest, SpeaksOnceAfterFiveSecondsAndNeverSooner) {
  const WaitNoticeCase& c = GetParam();
  driver_->devices.push_back(ScriptedDevice{});
  driver_->presence = std::deque<bool>(c.absentPolls + 1, false);
  driver_->presence.front() = true;
  driver_->presence.push_back(true);
  gNotices.clear();
  HostServices withNotice = Host();
  withNotice.restartWaitIsLong = RecordNotice;
  SetHostServices(&withNotice);
  EXPECT_EQ(WaitForRestart(), c.outcome);
  InstallFakeHost();
  EXPECT_EQ(gNotices, c.notices);
}

// 2000 absences end about 2 s in, with no notice. 20000 and 200000 both pass 5 s, so each gets
// exactly one notice of 55001 ms.
INSTANTIATE_TEST_SUITE_P(
    Waits, RestartNoticeTest,
    ::testing::Values(WaitNoticeCase{"BackWithinFiveSeconds", 2000, RestartOutcome::kBack, {}},
                      WaitNoticeCase{"BackAfterALongWait", 20000, RestartOutcome::kBack, {55001}},
                      WaitNoticeCase{"NeverBack", 200000, RestartOutcome::kNotBack, {55001}}),
    [](const ::testing::TestParamInfo<WaitNoticeCase>& testCase) { return testCase.param.name; });

// Where the recorder sits, kept once it is identified: a recorder elsewhere is not taken for it
// alone, and beside another recorder the two make the link stop as ever.
struct PlaceCase {
  // Text copied into place_ before the test; nullptr leaves place_ with no place kept.
  const char* name;
  const char* kept;                    // nullptr: no place kept
  std::vector<const char*> recorders;  // per slot, where the driver says it sits ("" unknown)
  int expectedRecorders;
  int expectedDevice;  // the one a request goes to; -1 none
};

class PlaceTest : public LinkTest, public ::testing::WithParamInterface<PlaceCase> {};

// Each recorder reports the location given for its slot. place_ is filled only when a place is
// kept, and the link sees it through the fixture's loan.
TEST_P(PlaceTest, TakesOnlyTheRecorderAtTheKeptPlace) {
  const PlaceCase& c = GetParam();
  for (const char* where : c.recorders) {
    ScriptedDevice device;
    device.location = where;
    driver_->devices.push_back(device);
  }
  if (c.kept != nullptr) {
    place_ = {true, {}};
    // snprintf copies the text and cuts it to fit the buffer, always ending it with a terminator.
    std::snprintf(place_.location.text, sizeof(place_.location.text), "%s", c.kept);
  }
  EXPECT_EQ(CountRecorders(), c.expectedRecorders);
  uint8_t reply[2] = {};
  const DriverResult result = SendVendorRequest(kDirectionIn, 0x24, 0, 0, 2, reply);
  EXPECT_EQ(VendorDevice(), c.expectedDevice);
  // The result is checked only when no recorder or several are counted; with exactly one, the
  // expected device alone decides.
  if (c.expectedRecorders == 0) {
    EXPECT_EQ(result, DriverResult::kGone);
  } else if (c.expectedRecorders > 1) {
    EXPECT_EQ(result, DriverResult::kSeveralRecorders);
  }
  EXPECT_EQ(driver_->openHandles, 0);
}

// The place is the run's: lent for the run's length, and the one lent before is back when the run
// ends, so that nothing of one run restricts the next.
TEST_F(LinkTest, APlaceLentForARunIsGivenBackWhenTheRunEnds) {
  // A loan in an inner scope takes over from the fixture's. When the scope ends, the fixture's
  // empty place is back, so the recorder at "1-3" counts again.
  ScriptedDevice device;
  device.location = "1-3";
  driver_->devices.push_back(device);
  RecorderPlace runPlace = {true, {}};  // outlives its loan, as a record may
  std::snprintf(runPlace.location.text, sizeof(runPlace.location.text), "%s", "1-2");
  {
    const RecorderPlaceLoan lent(&runPlace);
    EXPECT_EQ(CountRecorders(), 0) << "the run's recorder sits elsewhere";
  }
  EXPECT_EQ(CountRecorders(), 1) << "a place of a run that has ended";
  EXPECT_EQ(driver_->openHandles, 0);
}

// Traces. A recorder with an unknown location beside the one at the place makes two, so none is
// taken. An unknown location on its own counts as zero. A kept "1-2.1" does not match a recorder
// at "1-2", so places are compared whole, not by prefix.
INSTANTIATE_TEST_SUITE_P(
    Places, PlaceTest,
    ::testing::Values(PlaceCase{"NoPlaceKeptTakesAnyOne", nullptr, {"1-2"}, 1, 0},
                      PlaceCase{"AtTheKeptPlace", "1-2", {"1-2"}, 1, 0},
                      PlaceCase{"BesideOneThatCannotBeTold", "1-2", {"", "1-2"}, 2, -1},
                      PlaceCase{"AloneElsewhere", "1-2", {"1-3"}, 0, -1},
                      PlaceCase{"AloneWherever", "1-2", {""}, 0, -1},
                      PlaceCase{"BesideTheOneAtThePlace", "1-2", {"1-3", "1-2"}, 2, -1},
                      PlaceCase{"TwoElsewhere", "1-2", {"1-3", "1-4"}, 2, -1},
                      PlaceCase{"KeptPlaceLongerThanAnother", "1-2.1", {"1-2"}, 0, -1}),
    [](const ::testing::TestParamInfo<PlaceCase>& param) { return param.param.name; });

}  // namespace
