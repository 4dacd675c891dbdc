// The two version queries, with the boot-loader fallback, against the simulated recorder.
#include "protocol/command_set.h"
#include "tests/support/sim_fixture.h"

namespace {

// expectedRequests lists request codes in the order they went out; a fallback shows as a third
// request carrying the first code again.
struct QueryCase {
  const char* name;
  bool bootLoaderAnswers;
  uint16_t bootLoader;
  bool firmwareAnswers;
  uint16_t firmware;
  uint16_t expectedFirmware;
  uint16_t expectedBootLoader;
  std::vector<int> expectedRequests;
};

class QueryTest : public SimFixture, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, AsksFirmwareFirstAndFallsBackOnlyWhenTheBootLoaderFails) {
  const QueryCase& c = GetParam();
  recorder_->device.bootLoaderAnswers = c.bootLoaderAnswers;
  recorder_->device.bootLoaderVersion = c.bootLoader;
  SetSimFirmware(recorder_.get(), c.firmwareAnswers, c.firmware);
  // Out of the boot loader, so the firmware query can be answered.
  recorder_->device.inBootLoader = false;
  EXPECT_EQ(QueryFirmwareVersion(), c.expectedFirmware);
  EXPECT_EQ(QueryBootLoaderVersion(&failure_), c.expectedBootLoader);
  std::vector<int> requests;
  for (auto [code, value] : RequestLog(*recorder_)) requests.push_back(code);
  EXPECT_EQ(requests, c.expectedRequests);
}

// As traced in the rows: when the boot-loader query fails and the firmware answers a nonzero
// version such as 0x0205, the boot loader is reported as 0x0100. When the firmware answers 0 or
// not at all, the result is 0. A boot loader that answers 0 is returned as 0 with no third
// request.
INSTANTIATE_TEST_SUITE_P(
    Versions, QueryTest,
    ::testing::Values(
        QueryCase{"BootLoaderAnswers", true, 0x0200, true, 0x0103, 0x0103, 0x0200, {0xC6, 0x24}},
        QueryCase{
            "FallbackToOnePointZero", false, 0, true, 0x0205, 0x0205, 0x0100, {0xC6, 0x24, 0xC6}},
        QueryCase{"NeitherAnswers", false, 0, false, 0, 0, 0, {0xC6, 0x24, 0xC6}},
        QueryCase{"FirmwareAnswersZero", false, 0, true, 0x0000, 0, 0, {0xC6, 0x24, 0xC6}},
        QueryCase{"BootLoaderZeroIsTakenAsIs", true, 0x0000, true, 0x0103, 0x0103, 0, {0xC6, 0x24}},
        QueryCase{
            "HighVersionsStayUnsigned", true, 0xFFFF, true, 0xFF01, 0xFF01, 0xFFFF, {0xC6, 0x24}}),
    [](const ::testing::TestParamInfo<QueryCase>& testCase) { return testCase.param.name; });

TEST_F(SimFixture, AShortVersionReplyNeverShowsStaleBytes) {
  recorder_->device.bootLoaderVersion = 0x0207;
  // The boot-loader query is the first exchange here, so it is the reply that comes back short.
  recorder_->faults.faultAtExchange = 1;
  recorder_->faults.faultKind = SimFaultKind::kShort;
  // Only the first byte (the minor version) arrives; the cleared buffer supplies the rest.
  EXPECT_EQ(QueryBootLoaderVersion(&failure_), 0x0007);
}

// Unplugged, both queries give 0 without sending anything, so 0 also stands for no version.
TEST_F(SimFixture, QueriesWithoutARecorderGiveNoVersion) {
  recorder_->presence.plugged = false;
  EXPECT_EQ(QueryFirmwareVersion(), 0);
  EXPECT_EQ(QueryBootLoaderVersion(&failure_), 0);
  EXPECT_TRUE(recorder_->log.exchanges.empty());
}

}  // namespace
