// Storage page access: the big-endian records and the set-up / transfer pairs.
#include <cstring>

#include "link/driver_link.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "tests/support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an erase record for a block by addressing its first page: with 64 pages to a block, block
// 3 gives page 192 (0xC0). The block is widened to 32 bits before the multiply, so block 65535
// gives 0x3FFFC0 whole.
Bytes EraseRecord(uint8_t unit, uint16_t block) {
  Bytes bytes(kStorageEraseRequestSize);
  PackStorageEraseRequest({unit, static_cast<uint32_t>(block) * 64}, bytes.data());
  return bytes;
}

// PageRecord's page count ends at byte 12 (64 gives 0x40 there), and its page number is big-endian
// in bytes 13 to 16: page 0x01020304 puts 0x01 at byte 13, and page 63 puts 0x3F at byte 16. An
// erase record is a unit byte followed by a four-byte big-endian page.
TEST(StorageRecords, AreBigEndianFieldByField) {
  EXPECT_EQ(PageRecord(0, 64), (Bytes{0x00, 0x08, 0x40, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                      0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(PageRecord(5, 1), (Bytes{0x00, 0x08, 0x40, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                     0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00}));
  const Bytes page63 = PageRecord(63, 1);
  EXPECT_EQ(Bytes(page63.end() - 6, page63.end()), (Bytes{0x00, 0x00, 0x00, 0x3F, 0x00, 0x00}));
  EXPECT_EQ(PageRecord(0x01020304, 1)[13], 0x01);
  EXPECT_EQ(EraseRecord(0, 0), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(EraseRecord(0, 3), (Bytes{0x00, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(EraseRecord(0, 65535), (Bytes{0x00, 0x00, 0x3F, 0xFF, 0xC0}));
}

class StorageTest : public SimFixture {};

TEST_F(StorageTest, WholeBlockReadIsOneSetUpAndNineTransfers) {
  // Static, so a whole block's buffer is kept off the stack.
  static uint8_t block[kStorageBlockSize];
  uint32_t moved = 0;
  // Reading 64 pages from page 0 makes one set-up request and then bulk reads on pipe 2: eight of
  // 16384 bytes and a last one of 4096, 135168 bytes in all.
  ASSERT_TRUE(ReadStoragePages(&failure_, block, 0, 64, &moved));
  EXPECT_EQ(moved, kStorageBlockSize);
  ASSERT_EQ(recorder_->log.exchanges.size(), 10u);
  EXPECT_EQ(recorder_->log.exchanges[0].request, kStorageReadPages);
  EXPECT_EQ(recorder_->log.exchanges[0].data, PageRecord(0, 64));
  for (size_t i = 1; i <= 9; ++i) {
    EXPECT_EQ(recorder_->log.exchanges[i].op, SimExchange::kBulkRead);
    EXPECT_EQ(recorder_->log.exchanges[i].pipe, 2);
    EXPECT_EQ(recorder_->log.exchanges[i].length, i < 9 ? 16384u : 4096u);
  }
  EXPECT_EQ(0, std::memcmp(block, recorder_->device.storage, kStorageBlockSize));
}

TEST_F(StorageTest, PageWriteGoesToTheWritePipeAfterItsSetUp) {
  // A page takes data once after its block's erase.
  std::memset(recorder_->device.storage, 0xFF, sizeof(recorder_->device.storage));
  SimNoteProgrammedPages(&recorder_->device);
  uint8_t page[kStoragePageSize];
  std::memset(page, 0x00, sizeof(page));
  ASSERT_TRUE(WriteStoragePage(&failure_, page, 63));
  ASSERT_EQ(recorder_->log.exchanges.size(), 2u);
  EXPECT_EQ(recorder_->log.exchanges[0].request, kStorageWritePages);
  EXPECT_EQ(recorder_->log.exchanges[0].data, PageRecord(63, 1));
  EXPECT_EQ(recorder_->log.exchanges[1].op, SimExchange::kBulkWrite);
  EXPECT_EQ(recorder_->log.exchanges[1].pipe, 1);
  // 2112 bytes were moved, one whole page.
  EXPECT_EQ(recorder_->log.exchanges[1].done, 2112u);
}

TEST_F(StorageTest, AFailedSetUpIsStillFollowedByItsTransfer) {
  recorder_->faults.failRules.push_back({kStorageReadPages, 0});
  uint8_t page[kStoragePageSize];
  // Starting at 99 shows that a failed read sets the moved count back to 0 rather than leaving it
  // alone.
  uint32_t moved = 99;
  EXPECT_FALSE(ReadStoragePages(&failure_, page, 1, 1, &moved));
  ASSERT_EQ(recorder_->log.exchanges.size(), 2u);
  EXPECT_EQ(recorder_->log.exchanges[1].op, SimExchange::kBulkRead);
  EXPECT_FALSE(recorder_->log.exchanges[1].ok) << "nothing was announced";
  EXPECT_EQ(moved, 0u);
  // The set-up's refusal is the step's first failure, under its request and page; the transfer
  // that failed after it does not replace it.
  EXPECT_EQ(failure_.request, kStorageReadPages);
  EXPECT_EQ(failure_.cause, DriverResult::kRefused);
  EXPECT_EQ(failure_.page, 1);
  EXPECT_EQ(failure_.pageCount, 1u);
}

struct EraseCase {
  const char* name;
  uint16_t block;
  std::vector<SimFailRule> fails;
  bool expected;
};

// Combines the simulator fixture with the table of cases, so each erase case runs against a fresh
// simulated recorder.
class EraseTest : public StorageTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseTest, OnlyTheStatusByteDecides) {
  const EraseCase& c = GetParam();
  recorder_->faults.failRules = c.fails;
  recorder_->device.eraseStatus = 7;  // a status request that fails must not see this
  EXPECT_EQ(EraseStorageBlock(&failure_, 0, c.block), c.expected);
  const auto log = RequestLog(*recorder_);
  ASSERT_EQ(log.size(), 2u) << "the status request follows the erase request in every case";
  EXPECT_EQ(log[0].first, kStorageEraseBlock);
  EXPECT_EQ(log[1].first, kStorageGetStatus);
}

// When the status request itself fails the erase still counts as done, and when the erase request
// fails the result is false even though the status is asked for afterwards.
INSTANTIATE_TEST_SUITE_P(
    Statuses, EraseTest,
    ::testing::Values(EraseCase{"StatusZero", 0, {}, true},
                      EraseCase{"StatusNonZero", 5, {}, false},
                      EraseCase{"StatusRequestFails", 0, {{kStorageGetStatus, 0}}, true},
                      EraseCase{"EraseFailsStatusStillAsked", 0, {{kStorageEraseBlock, 0}}, false}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(StorageTest, APageWriteStillSendsItsTransferAfterAFailedSetUp) {
  // The failed set-up still sends its bulk write of one whole page on the write pipe.
  recorder_->faults.failRules = {{kStorageWritePages, 1}};
  uint8_t page[kStoragePageSize];
  std::memset(page, 0x5A, sizeof(page));
  EXPECT_FALSE(WriteStoragePage(&failure_, page, 9));
  ASSERT_EQ(recorder_->log.exchanges.size(), 2u);
  EXPECT_FALSE(recorder_->log.exchanges[0].ok);
  EXPECT_EQ(recorder_->log.exchanges[1].op, SimExchange::kBulkWrite);
  EXPECT_EQ(recorder_->log.exchanges[1].pipe, kWritePipe);
  EXPECT_EQ(recorder_->log.exchanges[1].length, kStoragePageSize);
}

TEST(StorageRecordBytes, ReservedBytesAreZeroWhateverTheBufferHeld) {
  uint8_t bytes[kStoragePageRequestSize];
  std::memset(bytes, 0xA5, sizeof(bytes));
  // The buffer is filled with 0xA5 first, so bytes 5 and 6 can only read 0 if packing writes them.
  PackStoragePageRequest({0, kStoragePageSize, 1, 1, 1, 9, 0}, bytes);
  EXPECT_EQ(bytes[5], 0);
  EXPECT_EQ(bytes[6], 0);
}

TEST_F(StorageTest, TheEraseOfTheHighestBlockCarriesItsWholeFirstPage) {
  (void)EraseStorageBlock(&failure_, 0, 65535);  // the simulated storage has no such block
  ASSERT_GE(recorder_->log.exchanges.size(), 1u);
  // The first page of block 65535 is 0x3FFFC0, which needs more than 16 bits; the record carries
  // all of it even though the simulator has no such block.
  EXPECT_EQ(recorder_->log.exchanges[0].request, kStorageEraseBlock);
  EXPECT_EQ(recorder_->log.exchanges[0].data, (std::vector<uint8_t>{0x00, 0x00, 0x3F, 0xFF, 0xC0}));
}

}  // namespace
