// Code-memory programming: the 189 requests in their order, and how failures add up.
#include <cstring>

#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "tests/support/sim_fixture.h"

namespace {

class CodeMemoryTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    recorder_->device.inBootLoader = true;  // the state that EnterBootLoader leaves
    // The byte pattern mixes in the high address byte so that 256-byte blocks differ: byte 0x0100
    // is (0x0100 ^ 0x01) cast to 0x01, not 0x00, so a write taken from an offset off by a multiple
    // of 256 fails the comparison.
    for (size_t i = 0; i < sizeof(image_); ++i) image_[i] = static_cast<uint8_t>(i ^ (i >> 8));
  }
  // Larger than what is programmed: only the first 0x2A00 bytes may reach the recorder, so the
  // rest must show up in no write.
  uint8_t image_[16384];
};

TEST_F(CodeMemoryTest, SendsEachPageEraseThenItsEightWritesInOrder) {
  ASSERT_TRUE(ProgramCodeMemory(&failure_, image_));
  std::vector<std::pair<int, int>> expected;
  // 21 pages of 512 bytes cover 0x2A00 bytes; each page is one erase plus eight 64-byte writes, so
  // 21 × 9 = 189 requests.
  for (int page = 0; page < 21; ++page) {
    expected.emplace_back(kEraseCodePage, page * 512);
    for (int chunk = 0; chunk < 8; ++chunk)
      expected.emplace_back(kWriteCodeMemory, page * 512 + chunk * 64);
  }
  EXPECT_EQ(RequestLog(*recorder_), expected);
  ASSERT_EQ(recorder_->log.exchanges.size(), 189u);
  // Each write carries exactly the image bytes at its address; nothing from 0x2A00 on is sent.
  for (const SimExchange& e : recorder_->log.exchanges) {
    if (e.request != kWriteCodeMemory) continue;
    ASSERT_EQ(e.data.size(), 64u);
    EXPECT_LT(e.value, 0x2A00);
    EXPECT_EQ(0, std::memcmp(e.data.data(), image_ + e.value, 64)) << "at " << e.value;
  }
  EXPECT_EQ(0, std::memcmp(recorder_->device.codeMemory, image_, 0x2A00));
}

// nth counts from 1 among requests of that code alone, so page ten's erase is the 11th erase
// because page 0 comes first, and 168 = 21 × 8 is the last write.
struct FailureCase {
  const char* name;
  uint8_t request;
  uint32_t nth;
};

class CodeMemoryFailureTest : public CodeMemoryTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CodeMemoryFailureTest, AnyFailedRequestMakesItFalseButEverythingIsStillSent) {
  recorder_->faults.failRules.push_back({GetParam().request, GetParam().nth});
  EXPECT_FALSE(ProgramCodeMemory(&failure_, image_));
  // The count stays at 189 because a refused request does not stop the rest of the programming.
  EXPECT_EQ(recorder_->log.exchanges.size(), 189u);
  // The step's record names the request that failed first, and only that one.
  EXPECT_EQ(failure_.kind, FailureKind::kRequest);
  EXPECT_EQ(failure_.request, GetParam().request);
  EXPECT_EQ(failure_.cause, DriverResult::kRefused);
}

INSTANTIATE_TEST_SUITE_P(Failures, CodeMemoryFailureTest,
                         ::testing::Values(FailureCase{"FirstErase", kEraseCodePage, 1},
                                           FailureCase{"EraseOfPageTen", kEraseCodePage, 11},
                                           FailureCase{"LastWrite", kWriteCodeMemory, 168}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST_F(CodeMemoryTest, EraseReplyContentNeverChangesTheResult) {
  // Exchanges are counted from 1, so this shortens the very first request, page 0's erase.
  recorder_->faults.faultAtExchange = 1;  // the first erase answers with one byte only
  recorder_->faults.faultKind = SimFaultKind::kShort;
  EXPECT_TRUE(ProgramCodeMemory(&failure_, image_));
}

// Starts outside the boot loader so the simulator's restart is what puts it there.
TEST_F(CodeMemoryTest, EnterBootLoaderErasesTheEntryPageRestartsAndWaits) {
  recorder_->device.inBootLoader = false;
  EXPECT_TRUE(EnterBootLoader(&failure_));
  const auto log = RequestLog(*recorder_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair(int{kEraseCodePage}, 0x0200));
  EXPECT_EQ(log[1], std::make_pair(int{kRestartRecorder}, 0));
  EXPECT_TRUE(recorder_->device.inBootLoader) << "the recorder came back in its boot loader";
  EXPECT_EQ(recorder_->presence.absentPolls, 0u) << "the wait saw the whole restart";
}

}  // namespace
