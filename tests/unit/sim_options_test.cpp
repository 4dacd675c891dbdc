// The simulated recorder's options: versions and request codes as the program's users write them.
#include <gtest/gtest.h>

#include "sim/sim_program.h"
#include "tests/unit/fake_host.h"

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
  ASSERT_EQ(recorder->failRules.size(), 1u);
  EXPECT_EQ(recorder->failRules[0].request, c.request);
  EXPECT_EQ(recorder->failRules[0].nth, c.nth);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FailOptionTest,
    ::testing::Values(FailCase{"0x26", true, 0x26, 0}, FailCase{"0XE0:2", true, 0xE0, 2},
                      FailCase{"38", true, 38, 0}, FailCase{"026", true, 26, 0},
                      FailCase{"0x26:0", false, 0, 0}, FailCase{"256", false, 0, 0},
                      FailCase{"0x", false, 0, 0}, FailCase{"-1", false, 0, 0},
                      FailCase{"1a", false, 0, 0}, FailCase{"0x26:", false, 0, 0}));

}  // namespace
