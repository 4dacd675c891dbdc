// vkupdate-sim with a second recorder on the bus, in a real terminal: at the start the run ends
// before the identification, and one that arrives during an update ends the step there; the
// second recorder's own exchange list in the report stays empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/terminal_run.h"

namespace {

struct SecondCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Cue> keys;
  std::string output;
  std::string errors;     // standard error exactly; "?" when it is not looked at
  size_t firstExchanges;  // what reached the first recorder before the second was there
};

class SecondRecorder : public TempDirTest, public testing::WithParamInterface<SecondCase> {};

TEST_P(SecondRecorder, ReceivesNothingAndTheFirstNothingMore) {
  const SecondCase& c = GetParam();
  const TerminalRun run = RunInTerminal(dir_, c.args, c.keys);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(OnTerminal(c.output), run.output) << Visible(run.output);
  if (c.errors != "?") {
    EXPECT_EQ(c.errors, run.errors);
  }
  ASSERT_TRUE(run.report.read);
  ASSERT_TRUE(run.report.hasSecond);
  EXPECT_EQ("SECOND0001", run.report.secondSerial);
  EXPECT_TRUE(run.report.secondExchanges.empty()) << run.report.secondExchanges.size();
  EXPECT_EQ(c.firstExchanges, run.report.exchanges.size());
  for (const Exchange& exchange : run.report.exchanges) EXPECT_TRUE(exchange.ok) << exchange.what;
}

const std::string kRefused = kBanner + kConnected + kPressAnyKey;
const std::string kFirmwareOnly = kBanner + Identification("2.1", "1.3", "ABCDE12345") + kOffer +
                                  kWarning + kLoadPrompt + kReplacingFirmware + kStepFailed +
                                  kPressAnyKey;

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondRecorder,
    testing::Values(SecondCase{"AtStartSortingFirst",
                               {"--slot", "4", "--second-recorder-at", "0"},
                               {{kPressAnyKey, "x"}},
                               kRefused,
                               SeveralRecorders(2, "vkupdate-sim"),
                               0},
                    SecondCase{"AtSlotNineTheLinkNeverTries",
                               {"--second-recorder-at", "9"},  // beyond the names the link tries
                               {{kOffer, "n"}},
                               kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer,
                               "",
                               3},
                    SecondCase{"AtStartSortingLastWithinTheNames",
                               {"--second-recorder-at", "8"},
                               {{kPressAnyKey, "x"}},
                               kRefused,
                               SeveralRecorders(2, "vkupdate-sim"),
                               0},
                    // The firmware's entry to the boot loader and the first page's erase are done;
                    // the first write finds two recorders.
                    SecondCase{"DuringTheFirmware",
                               {"--boot-loader", "2.1", "--second-recorder-at", "2",
                                "--second-arrives-after", "6"},
                               {{kOffer, "Y"}, {kLoadPrompt, "L"}, {kPressAnyKey, "x"}},
                               kFirmwareOnly,
                               "?",
                               6}),
    [](const testing::TestParamInfo<SecondCase>& testCase) {
      return std::string(testCase.param.name);
    });

}  // namespace
