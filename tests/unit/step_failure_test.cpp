// The reason line of a failed step: the first failure names the request and its cause; the advice
// follows what the step met afterwards, so an unexplained error that was really the recorder
// dropping off the bus still tells the user to plug it in again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/step_failure_text.h"
#include "protocol/command_set.h"
#include "protocol/step_failure.h"
#include "tests/support/console_texts.h"

namespace {

struct AdviceCase {
  const char* name;
  std::vector<DriverResult> results;  // the step's requests in order, all WriteCodeMemory
  std::string line;
};

class StepFailureAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(StepFailureAdvice, FirstFailureNamedAndAdviceFromTheWholeStep) {
  const AdviceCase& c = GetParam();
  StepFailure failure = kNoStepFailure;
  int32_t chunk = 0;
  for (DriverResult result : c.results) {
    (void)NoteRequest(&failure, result, kWriteCodeMemory, 3, chunk++);
  }
  char line[256];
  FormatStepFailure(failure, "vkupdate", line, sizeof(line));
  EXPECT_EQ(c.line, line);
}

const std::string kChunk1 = "vkupdate: WriteCodeMemory (code page 3, chunk 1) failed: ";

INSTANTIATE_TEST_SUITE_P(
    Causes, StepFailureAdvice,
    ::testing::Values(
        AdviceCase{"ErrorThenGone",
                   {DriverResult::kOk, DriverResult::kOther, DriverResult::kGone},
                   kChunk1 + "an error on the USB bus. " + kPlugInAndRunAgain},
        AdviceCase{"ErrorOnly",
                   {DriverResult::kOk, DriverResult::kOther, DriverResult::kOk},
                   kChunk1 + "an error on the USB bus. " + kRunAgain},
        AdviceCase{"RefusedThenGone",
                   {DriverResult::kOk, DriverResult::kRefused, DriverResult::kGone},
                   kChunk1 + "refused by the recorder. " + kPlugInAndRunAgain},
        AdviceCase{"SilentRecorder",
                   {DriverResult::kOk, DriverResult::kTimedOut, DriverResult::kTimedOut},
                   kChunk1 + "timed out. " + kRunAgain},
        AdviceCase{"SeveralRecorders",
                   {DriverResult::kOk, DriverResult::kSeveralRecorders, DriverResult::kGone},
                   kChunk1 + "more than one recorder is connected. "
                             "Disconnect all but the one to update and run the updater again.\n"},
        AdviceCase{"NothingFailed", {DriverResult::kOk, DriverResult::kOk}, ""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Each step keeps its own record: what the step before met does not colour the next one's advice.
TEST(StepFailureAdvice, ANewStepForgetsTheRecorderGoneEarlier) {
  StepFailure earlier = kNoStepFailure;
  (void)NoteRequest(&earlier, DriverResult::kOther, kWriteCodeMemory, 0, 0);
  (void)NoteRequest(&earlier, DriverResult::kGone, kWriteCodeMemory, 0, 1);
  ASSERT_TRUE(earlier.goneLater);
  StepFailure next = kNoStepFailure;
  (void)NoteRequest(&next, DriverResult::kOther, kFirmwareLoadDone);
  char line[256];
  FormatStepFailure(next, "vkupdate", line, sizeof(line));
  EXPECT_EQ("vkupdate: FirmwareLoadDone failed: an error on the USB bus. " + kRunAgain,
            std::string(line));
}

// A restart wait that gave up: what it met, and what the user is to do about it. Two recorders
// are no reason to keep the one plugged in, nor to plug it in again.
struct RestartCase {
  const char* name;
  RestartOutcome outcome;
  std::string line;
};

class StepFailureRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(StepFailureRestart, ReasonAndAdviceFollowHowTheWaitEnded) {
  const RestartCase& c = GetParam();
  StepFailure failure = kNoStepFailure;
  EXPECT_EQ(NoteRestart(&failure, c.outcome), c.outcome == RestartOutcome::kBack);
  char line[256];
  FormatStepFailure(failure, "vkupdate", line, sizeof(line));
  EXPECT_EQ(c.line, line);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StepFailureRestart,
    ::testing::Values(
        RestartCase{"Back", RestartOutcome::kBack, ""},
        RestartCase{
            "Stayed", RestartOutcome::kStayed,
            "vkupdate: the recorder did not restart: it stayed on the bus for 60 s. " + kRunAgain},
        RestartCase{"NotBack", RestartOutcome::kNotBack,
                    "vkupdate: the recorder did not come back within 60 s of its restart. " +
                        kPlugInAndRunAgain},
        RestartCase{"SeveralRecorders", RestartOutcome::kSeveralRecorders,
                    "vkupdate: more than one recorder is connected after a restart. "
                    "Disconnect all but the one to update and run the updater again.\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
