// The simulated recorder as strict as a real one: requests outside the command set refused with
// no effect, storage records checked field by field, transfers only right after their set-up,
// ConfirmBootLoader only for the right block 0, a recorder without a boot loader bricked; and the
// freedoms a real one has: other reply bytes, a restart that lingers or does not happen.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>

#include "app/dialogue.h"
#include "link/driver_link.h"
#include "link/records.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "tests/support/console_texts.h"
#include "tests/support/sim_fixture.h"
#include "update/images.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole simulated storage array, so comparing a copy taken before with one taken after
// catches a change at any byte.
Bytes Storage(const SimRecorder& r) {
  return Bytes(r.device.storage, r.device.storage + sizeof(r.device.storage));
}
// Copies all of code memory the same way, so a refused request can be shown to have written
// nothing there.
Bytes Code(const SimRecorder& r) {
  return Bytes(r.device.codeMemory, r.device.codeMemory + sizeof(r.device.codeMemory));
}

// One request as the link sends it; the reply buffer starts as 0xAA so that a change shows.
struct Sent {
  // The result of SendVendorRequest as the link reports it, not what the model logged.
  bool ok;
  // Carries the data stage out and the reply back in. Its size is the request's length field.
  Bytes buffer;
};
// Moves the data into the returned Sent before sending, so the reply lands in the bytes the caller
// sees. An empty buffer goes out as a null pointer with length 0, which is how the restart
// requests below are sent.
Sent Send(uint8_t direction, uint8_t request, uint16_t value, uint16_t index, Bytes data) {
  Sent sent{false, std::move(data)};
  sent.ok = Succeeded(SendVendorRequest(direction, request, value, index,
                                        static_cast<uint16_t>(sent.buffer.size()),
                                        sent.buffer.empty() ? nullptr : sent.buffer.data()));
  return sent;
}

// One bulk driver call as it stands, past the link's own cut to 16384 bytes.
bool Transfer(bool read, uint8_t pipe, uint32_t length, uint8_t* buffer, uint32_t* done) {
  // Calls the driver directly rather than through the link, so lengths above the link's 16384-byte
  // cut reach the model. If no recorder is found, it returns false before *done is cleared.
  DriverHandle handle = 0;
  if (!Succeeded(FindRecorder(&handle))) return false;
  uint8_t block[kPipeBlockSize];
  // Names the bulk pipe. The scripts below read on pipe 2 and write on pipe 1, and a read on pipe
  // 1 is refused.
  PackPipeBlock(pipe, block);
  *done = 0;
  const bool ok = Succeeded(read ? Driver().bulkRead(handle, block, buffer, length, done)
                                 : Driver().bulkWrite(handle, block, buffer, length, done));
  // The handle is closed whether the transfer succeeded or not.
  Driver().close(handle);
  return ok;
}

// --- The command set ---------------------------------------------------------------------------

struct CommandRefusalCase {
  // Used only to name the instantiated test.
  const char* name;
  // Set on the device before sending, since several requests are allowed in only one of the two
  // states.
  bool inBootLoader;
  uint8_t direction;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
  // Matched as a substring of the logged reason, so one word such as "index" is enough.
  const char* reason;
};

class CommandSetRefusal : public SimFixture,
                          public ::testing::WithParamInterface<CommandRefusalCase> {};

// Each case sends one request that breaks a single rule of the command set. The test then checks
// that the request fails, the model logs a reason for it, and nothing else moves: not the reply
// buffer, code memory, storage, the restart count or presence.
TEST_P(CommandSetRefusal, FailsWithItsReasonAndChangesNothing) {
  const CommandRefusalCase& c = GetParam();
  recorder_->device.inBootLoader = c.inBootLoader;
  const Bytes code = Code(*recorder_);
  const Bytes storage = Storage(*recorder_);
  const Sent sent = Send(c.direction, c.request, c.value, c.index, Bytes(c.length, 0xAA));

  EXPECT_FALSE(sent.ok);
  // Exactly one exchange is expected, so the fixture's log must start empty and the refusal must
  // not log a second one.
  ASSERT_EQ(recorder_->log.exchanges.size(), 1u);
  const SimExchange& e = recorder_->log.exchanges[0];
  EXPECT_FALSE(e.ok);
  ASSERT_NE(e.reason, nullptr);
  EXPECT_NE(std::string(e.reason).find(c.reason), std::string::npos) << e.reason;
  // The buffer was filled with 0xAA before sending, so any byte the model wrote would show here.
  EXPECT_EQ(sent.buffer, Bytes(c.length, 0xAA)) << "a refused request leaves the buffer";
  EXPECT_EQ(Code(*recorder_), code);
  EXPECT_EQ(Storage(*recorder_), storage);
  EXPECT_EQ(recorder_->faults.restarts, 0u);
  // A presence test is not an exchange, so this does not disturb the count checked above.
  EXPECT_TRUE(IsRecorderPresent()) << "a refused request restarts nothing";
}

// Short aliases that keep the case table below within its columns.
constexpr uint8_t kIn = kDirectionIn;
constexpr uint8_t kOut = kDirectionOut;

// Worked bounds: 0xFFC1 + 64 = 0x10001 runs past a 16-bit address, while 0xFFC0 + 64 = 0x10000 is
// accepted in the next test. 0x0020 is not a multiple of 64, and 0x0300 is not a multiple of
// 0x0200. 0x2A00 is 21 × 0x0200, one past page twenty. A serial write of 20 bytes is refused,
// while a serial read uses 21.
INSTANTIATE_TEST_SUITE_P(
    Requests, CommandSetRefusal,
    ::testing::Values(
        CommandRefusalCase{"UnknownCode", false, kIn, 0x25, 0, 0, 2, "unknown request"},
        CommandRefusalCase{"VersionQuerySentOut", false, kOut, kGetFirmwareVersion, 0, 0, 2,
                           "wrong direction"},
        CommandRefusalCase{"VersionQueryLonger", false, kIn, kGetFirmwareVersion, 0, 0, 4,
                           "wrong length"},
        CommandRefusalCase{"VersionQueryWithValue", false, kIn, kGetBootLoaderVersion, 1, 0, 2,
                           "wrong value"},
        CommandRefusalCase{"IndexNotZero", false, kIn, kGetSerialNumber, 0, 1, 21, "index"},
        CommandRefusalCase{"CodeReadShorterThan64", false, kIn, kReadCodeMemory, 0x2A00, 0, 32,
                           "wrong length"},
        CommandRefusalCase{"CodeReadPastCodeMemory", false, kIn, kReadCodeMemory, 0xFFC1, 0, 64,
                           "wrong value"},
        CommandRefusalCase{"ChunkWriteNotOnAChunk", true, kOut, kWriteCodeMemory, 0x0020, 0, 64,
                           "wrong value"},
        CommandRefusalCase{"ChunkWritePastPageTwenty", true, kOut, kWriteCodeMemory, 0x2A00, 0, 64,
                           "wrong value"},
        CommandRefusalCase{"ChunkWriteShort", true, kOut, kWriteCodeMemory, 0x0040, 0, 63,
                           "wrong length"},
        CommandRefusalCase{"PageEraseNotOnAPage", true, kIn, kEraseCodePage, 0x0300, 0, 2,
                           "wrong value"},
        CommandRefusalCase{"PageErasePastPageTwenty", true, kIn, kEraseCodePage, 0x2A00, 0, 2,
                           "wrong value"},
        CommandRefusalCase{"RestartWithADataStage", false, kIn, kRestartRecorder, 0, 0, 1,
                           "wrong length"},
        CommandRefusalCase{"RestartSentOut", false, kOut, kRestartRecorder, 0, 0, 0,
                           "wrong direction"},
        CommandRefusalCase{"RestartWithValue", false, kIn, kRestartRecorder, 1, 0, 0,
                           "wrong value"},
        CommandRefusalCase{"SerialWriteOf20", false, kOut, kSetSerialNumber, 0, 0, 20,
                           "wrong length"},
        CommandRefusalCase{"ConfirmWithValue", false, kIn, kConfirmBootLoader, 1, 0, 1,
                           "wrong value"},
        CommandRefusalCase{"LoadDoneOfTwo", true, kIn, kFirmwareLoadDone, 0, 0, 2, "wrong length"},
        CommandRefusalCase{"StatusSentOut", false, kOut, kStorageGetStatus, 0, 0, 1,
                           "wrong direction"},
        // Allowed by the command set, not in the state the recorder is in.
        CommandRefusalCase{"ChunkWriteWhileTheFirmwareRuns", false, kOut, kWriteCodeMemory, 0x0040,
                           0, 64, "not in the boot loader"},
        CommandRefusalCase{"FirmwarePageEraseWhileItRuns", false, kIn, kEraseCodePage, 0x0000, 0, 2,
                           "only page 0x0200"},
        CommandRefusalCase{"LoadDoneWhileTheFirmwareRuns", false, kIn, kFirmwareLoadDone, 0, 0, 4,
                           "not in the boot loader"},
        CommandRefusalCase{"SerialReadInTheBootLoader", true, kIn, kGetSerialNumber, 0, 0, 21,
                           "no firmware running"}),
    [](const auto& testCase) { return testCase.param.name; });

// 0xFFC0 is the highest address whose 64 bytes still fit below 0x10000. Each reply must equal code
// memory at that address.
TEST_F(SimFixture, ReadsAnyCodeMemoryAddressWith64Bytes) {
  for (uint16_t address : {uint16_t{0x0000}, uint16_t{0x1234}, uint16_t{0xFFC0}}) {
    const Sent sent = Send(kIn, kReadCodeMemory, address, 0, Bytes(64, 0xAA));
    ASSERT_TRUE(sent.ok) << address;
    EXPECT_EQ(sent.buffer, Bytes(recorder_->device.codeMemory + address,
                                 recorder_->device.codeMemory + address + 64));
  }
}

// Builds a correct vendor request block and breaks one field at a time. The block goes straight to
// the driver, so the link cannot rebuild it, and every broken field must give the same refusal.
TEST_F(SimFixture, RefusesARequestBlockThatIsNotAVendorRequestToTheDevice) {
  // A class request, one to an interface, or stray bits in either byte that must be 0.
  const struct {
    const char* field;
    // A pointer to a member lets one loop flip each of the four fields in turn.
    uint8_t VendorRequestBlock::*member;
  } kFields[] = {{"requestKind", &VendorRequestBlock::requestKind},
                 {"recipient", &VendorRequestBlock::recipient},
                 {"reserved", &VendorRequestBlock::reserved},
                 {"unused", &VendorRequestBlock::unused}};
  for (const auto& field : kFields) {
    VendorRequestBlock fields = VendorRequestToDevice(kIn, kGetFirmwareVersion, 0, 0);
    // XOR with 1 flips the lowest bit, so the field always differs from what VendorRequestToDevice
    // put there, whatever that value was.
    fields.*field.member = static_cast<uint8_t>(fields.*field.member ^ 1);
    uint8_t block[kVendorRequestBlockSize];
    PackVendorRequestBlock(fields, block);
    DriverHandle handle = 0;
    ASSERT_TRUE(Succeeded(FindRecorder(&handle)));
    uint8_t reply[2] = {0xAA, 0xAA};
    // The driver itself must report kRefused, not just a failed result.
    EXPECT_EQ(Driver().vendorRequest(handle, block, reply, 2), DriverResult::kRefused)
        << field.field;
    Driver().close(handle);
    EXPECT_STREQ(recorder_->log.exchanges.back().reason, "malformed request block");
    // A refused block leaves the reply untouched.
    EXPECT_EQ(reply[0], 0xAA);
  }
}

// A run against the model is its owner's: once it has ended the model reaches its recorder no
// more, as the recorder may be gone with it.
TEST_F(SimFixture, ARunThatHasEndedIsNoLongerLentToTheModel) {
  // A second recorder, reset on its own and lent only to the run built in the inner scope.
  auto other = std::make_unique<SimRecorder>();
  ResetSimRecorder(other.get());
  {
    SimRun run;
    // While the run is wired, the model's active recorder is the lent one, and only its open count
    // rises.
    WireSimRun(&run, {.recorder = other.get()});
    EXPECT_EQ(ActiveSimRecorder(), other.get());
    EXPECT_TRUE(IsRecorderPresent());
    EXPECT_GT(other->log.opens, 0u);
    EXPECT_EQ(recorder_->log.opens, 0u) << "the recorder of the run before it is not asked";
  }
  // Once the SimRun leaves scope, neither the run nor its recorder is reachable through the model.
  EXPECT_EQ(WiredSimRun(), nullptr);
  EXPECT_EQ(ActiveSimRecorder(), nullptr);
}

// --- Storage records -----------------------------------------------------------------------------

struct RecordCase {
  const char* name;
  uint8_t request;
  // Indexes the bytes PageRecord builds; -1 sends the record unchanged.
  int offset;  // byte of the record to set; -1: none
  uint8_t byte;
  // The request's value field; every accepted record is sent with 0.
  uint16_t value;
  // The record is resized to this. Every case uses 19 except one, which cuts the record to 18
  // bytes.
  uint16_t length;
  const char* reason;
};

class StorageRecordRefusal : public SimFixture, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(StorageRecordRefusal, IsRefusedAndAnnouncesNoTransfer) {
  const RecordCase& c = GetParam();
  // A correct record for one page starting at page 1. Each case breaks it in one place only.
  Bytes record = PageRecord(1, 1);  // page 1 alone, as the updater reads it back
  if (c.offset >= 0) record[static_cast<size_t>(c.offset)] = c.byte;
  record.resize(c.length);
  const Bytes storage = Storage(*recorder_);
  // Records always go out with the OUT direction, whether they set up a read or a write.
  EXPECT_FALSE(Send(kOut, c.request, c.value, 0, record).ok);
  ASSERT_NE(recorder_->log.exchanges.back().reason, nullptr);
  EXPECT_NE(std::string(recorder_->log.exchanges.back().reason).find(c.reason), std::string::npos)
      << recorder_->log.exchanges.back().reason;

  // After the refused set-up, a bulk transfer of one page on the pipe that would match it must
  // still be refused. This shows the refusal announced nothing.
  Bytes page(kStoragePageSize, 0);
  // Starts at 99 so that a done of 0 shows the transfer cleared it.
  uint32_t done = 99;
  const bool read = c.request == kStorageReadPages;
  EXPECT_FALSE(Transfer(read, read ? kReadPipe : kWritePipe, kStoragePageSize, page.data(), &done));
  EXPECT_EQ(done, 0u);
  EXPECT_STREQ(recorder_->log.exchanges.back().reason, "no transfer announced");
  // Neither the refused record nor the refused transfer changed storage.
  EXPECT_EQ(Storage(*recorder_), storage);
}

// Each case sets one byte at an offset of the PageRecord layout, or changes the value or length.
// The reason names the field the model checked.
INSTANTIATE_TEST_SUITE_P(
    Fields, StorageRecordRefusal,
    ::testing::Values(
        RecordCase{"UnitOne", kStorageReadPages, 0, 1, 0, 19, "unit"},
        RecordCase{"PageSize2048", kStorageReadPages, 2, 0x00, 0, 19, "page size"},
        RecordCase{"WordAZero", kStorageReadPages, 4, 0, 0, 19, "fixed words"},
        RecordCase{"ReservedNotZero", kStorageReadPages, 6, 1, 0, 19, "reserved"},
        RecordCase{"WordBTwo", kStorageReadPages, 8, 2, 0, 19, "fixed words"},
        RecordCase{"WordCOne", kStorageWritePages, 18, 1, 0, 19, "fixed words"},
        RecordCase{"NoPages", kStorageReadPages, 12, 0, 0, 19, "outside the storage"},
        RecordCase{"FirstPageOutside", kStorageWritePages, 16, 128, 0, 19, "outside the storage"},
        RecordCase{"FirstPageFarOutside", kStorageReadPages, 13, 0x80, 0, 19,
                   "outside the storage"},
        RecordCase{"RunsPastTheEnd", kStorageReadPages, 12, 128, 0, 19, "outside the storage"},
        RecordCase{"ValueNotZero", kStorageWritePages, -1, 0, 0x0100, 19, "wrong value"},
        RecordCase{"RecordOf18Bytes", kStorageReadPages, -1, 0, 0, 18, "wrong length"}),
    [](const auto& testCase) { return testCase.param.name; });

struct EraseRecordCase {
  const char* name;
  // The five bytes of an erase record as sent. A correct one is all zeros except its last byte.
  Bytes record;
  uint16_t value;
  const char* reason;
};

class EraseRecordRefusal : public SimFixture,
                           public ::testing::WithParamInterface<EraseRecordCase> {};

// Every case is a malformed erase record. The test checks that the request fails, its reason names
// the broken field, storage is unchanged, and the status an accepted erase would set stays 0.
TEST_P(EraseRecordRefusal, ErasesNothingAndLeavesTheStatus) {
  const EraseRecordCase& c = GetParam();
  // Set so that an erase accepted by mistake would move eraseStatus away from 0.
  recorder_->device.eraseStatusReply = 9;  // what an accepted erase would leave
  const Bytes storage = Storage(*recorder_);
  EXPECT_FALSE(Send(kOut, kStorageEraseBlock, c.value, 0, c.record).ok);
  EXPECT_NE(std::string(recorder_->log.exchanges.back().reason).find(c.reason), std::string::npos)
      << recorder_->log.exchanges.back().reason;
  EXPECT_EQ(Storage(*recorder_), storage);
  EXPECT_EQ(recorder_->device.eraseStatus, 0);
}

// Worked cases: a last byte of 32 is not on a 64-page boundary, so it names no block's first page.
// A last byte of 128 lies outside the storage. A four-byte record is one byte short.
INSTANTIATE_TEST_SUITE_P(
    Records, EraseRecordRefusal,
    ::testing::Values(EraseRecordCase{"UnitOne", {1, 0, 0, 0, 0}, 0, "unit"},
                      EraseRecordCase{"NotABlocksFirstPage", {0, 0, 0, 0, 32}, 0, "first page"},
                      EraseRecordCase{"BlockOutside", {0, 0, 0, 0, 128}, 0, "outside the storage"},
                      EraseRecordCase{"RecordOfFourBytes", {0, 0, 0, 0}, 0, "wrong length"},
                      EraseRecordCase{"ValueNotZero", {0, 0, 0, 0, 0}, 1, "wrong value"}),
    [](const auto& testCase) { return testCase.param.name; });

// Erases the block whose first page is 64, then checks that the block before it is byte for byte
// as it was and that this block reads all 0xFF.
TEST_F(SimFixture, ErasesExactlyTheBlockItIsGiven) {
  const Bytes before = Storage(*recorder_);
  recorder_->device.eraseStatusReply = 4;
  EXPECT_TRUE(Send(kOut, kStorageEraseBlock, 0, 0, {0, 0, 0, 0, 64}).ok);
  EXPECT_TRUE(
      std::equal(before.begin(), before.begin() + kStorageBlockSize, recorder_->device.storage));
  // Only the erased block is checked for 0xFF. Storage past it is not compared here.
  EXPECT_TRUE(std::all_of(recorder_->device.storage + kStorageBlockSize,
                          recorder_->device.storage + 2 * kStorageBlockSize,
                          [](uint8_t b) { return b == 0xFF; }));
  // The status read after an accepted erase returns the byte configured in eraseStatusReply.
  const Sent status = Send(kIn, kStorageGetStatus, 0, 0, Bytes(1, 0xAA));
  EXPECT_EQ(status.buffer, Bytes{4});
}

// --- A set-up and its transfer -------------------------------------------------------------------

// kErase erases the block of page a; a page is programmed once after its block's erase.
enum class Act { kSetUpRead, kSetUpWrite, kOtherRequest, kRead, kWrite, kErase };

struct ScriptedAct {
  Act what;
  uint32_t a;  // set-up: first page; transfer: length
  uint32_t b;  // set-up: page count; transfer: pipe
  // The result the script expects from this act.
  bool ok;
};

struct ScriptCase {
  const char* name;
  std::vector<ScriptedAct> acts;
};

class TransferPairing : public SimFixture, public ::testing::WithParamInterface<ScriptCase> {};

// Runs one script of set-ups, other requests, erases and bulk transfers, checking each act's
// result. Every successful read must return the next unread bytes of the pages last announced.
TEST_P(TransferPairing, ServesOnlyThePiecesOfTheAnnouncedTransfer) {
  // Both are reset on every set-up, refused or not. served counts the bytes already taken from the
  // announced pages.
  uint32_t offset = 0;  // where the announced pages begin, in storage
  uint32_t served = 0;
  for (size_t i = 0; i < GetParam().acts.size(); ++i) {
    const ScriptedAct& act = GetParam().acts[i];
    SCOPED_TRACE("act " + std::to_string(i));
    // Static so that this large buffer stays off the stack. It is cleared before each transfer,
    // since every case shares it.
    static uint8_t buffer[2 * kMaxBulkTransfer];
    uint32_t done = 0;
    bool ok = false;
    switch (act.what) {
      case Act::kSetUpRead:
      case Act::kSetUpWrite:
        ok = Send(kOut, act.what == Act::kSetUpRead ? kStorageReadPages : kStorageWritePages, 0, 0,
                  PageRecord(act.a, act.b))
                 .ok;
        // Worked: a set-up of pages 5 to 5 puts offset at 5 × kStoragePageSize. After a 1000-byte
        // read, the next read is compared from offset + 1000.
        offset = act.a * kStoragePageSize;
        served = 0;
        break;
      case Act::kOtherRequest:
        ok = Send(kIn, kGetFirmwareVersion, 0, 0, Bytes(2, 0)).ok;
        break;
      case Act::kErase: {
        Bytes record(kStorageEraseRequestSize);
        // Rounds the act's page down to its block's first page. With 64 pages per block, page 70
        // erases the block that starts at page 64.
        PackStorageEraseRequest({0, act.a / kStoragePagesPerBlock * kStoragePagesPerBlock},
                                record.data());
        ok = Send(kOut, kStorageEraseBlock, 0, 0, record).ok;
        break;
      }
      case Act::kRead:
      case Act::kWrite:
        std::memset(buffer, 0, sizeof(buffer));
        ok = Transfer(act.what == Act::kRead, static_cast<uint8_t>(act.b), act.a, buffer, &done);
        // A successful transfer always reports its whole length, and a refused one reports 0.
        EXPECT_EQ(done, ok ? act.a : 0u);
        if (ok && act.what == Act::kRead) {
          EXPECT_EQ(0, std::memcmp(buffer, recorder_->device.storage + offset + served, done))
              << "the next bytes of the announced pages";
        }
        served += done;
        break;
    }
    EXPECT_EQ(ok, act.ok);
  }
}

constexpr uint32_t kPage = kStoragePageSize;

// WholeBlockInNinePieces: eight pieces of 16384 plus 4096 sum to 135168 bytes, all of the 64 pages
// announced, so the one byte more is refused. APieceAbove16384 shows the driver's own cut at
// 16384. AProgrammedPageTakesNoSecondWrite refuses the range 69 to 70 because page 70 is already
// programmed, but accepts page 71. A refused transfer leaves its page programmable, while a short
// one uses the page up.
INSTANTIATE_TEST_SUITE_P(
    Scripts, TransferPairing,
    ::testing::Values(
        ScriptCase{"TransferWithoutSetUp", {{Act::kRead, kPage, 2, false}}},
        ScriptCase{"ReadAfterAWriteSetUpEndsIt",
                   {{Act::kErase, 0, 0, true},
                    {Act::kSetUpWrite, 1, 1, true},
                    {Act::kRead, kPage, 2, false},
                    {Act::kWrite, kPage, 1, false}}},
        ScriptCase{"ARequestInBetweenCancelsTheSetUp",
                   {{Act::kSetUpRead, 1, 1, true},
                    {Act::kOtherRequest, 0, 0, true},
                    {Act::kRead, kPage, 2, false}}},
        ScriptCase{"WrongPipe", {{Act::kSetUpRead, 1, 1, true}, {Act::kRead, kPage, 1, false}}},
        ScriptCase{"LongerThanAnnounced",
                   {{Act::kSetUpRead, 1, 1, true}, {Act::kRead, kPage + 1, 2, false}}},
        ScriptCase{"PiecesOfOnePage",
                   {{Act::kSetUpRead, 5, 1, true},
                    {Act::kRead, 1000, 2, true},
                    {Act::kRead, kPage - 1000, 2, true},
                    {Act::kRead, 1, 2, false}}},
        ScriptCase{"WholeBlockInNinePieces",
                   {{Act::kSetUpRead, 0, 64, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 16384, 2, true},
                    {Act::kRead, 4096, 2, true},
                    {Act::kRead, 1, 2, false}}},
        ScriptCase{"APieceAbove16384",
                   {{Act::kSetUpRead, 0, 64, true}, {Act::kRead, 16385, 2, false}}},
        ScriptCase{"EmptyTransfer",
                   {{Act::kErase, 0, 0, true},
                    {Act::kSetUpWrite, 3, 1, true},
                    {Act::kWrite, 0, 1, false}}},
        // Storage pages are programmed once after their block's erase.
        ScriptCase{"APageOfABlockNotErasedTakesNoWrite", {{Act::kSetUpWrite, 70, 1, false}}},
        ScriptCase{"AProgrammedPageTakesNoSecondWrite",
                   {{Act::kErase, 64, 0, true},
                    {Act::kSetUpWrite, 70, 1, true},
                    {Act::kWrite, kPage, 1, true},
                    {Act::kSetUpWrite, 70, 1, false},
                    {Act::kSetUpWrite, 69, 2, false},
                    {Act::kSetUpWrite, 71, 1, true}}},
        ScriptCase{"APageCutShortIsProgrammedAllTheSame",
                   {{Act::kErase, 0, 0, true},
                    {Act::kSetUpWrite, 4, 1, true},
                    {Act::kWrite, 100, 1, true},
                    {Act::kOtherRequest, 0, 0, true},
                    {Act::kSetUpWrite, 4, 1, false}}},
        ScriptCase{"ATransferRefusedProgramsNothing",
                   {{Act::kErase, 0, 0, true},
                    {Act::kSetUpWrite, 4, 1, true},
                    {Act::kWrite, kPage, 2, false},
                    {Act::kSetUpWrite, 4, 1, true}}},
        ScriptCase{"AnEraseMakesThePagesProgrammableAgain",
                   {{Act::kErase, 0, 0, true},
                    {Act::kSetUpWrite, 0, 1, true},
                    {Act::kWrite, kPage, 1, true},
                    {Act::kErase, 0, 0, true},
                    {Act::kSetUpWrite, 0, 1, true}}}),
    [](const auto& testCase) { return testCase.param.name; });

// --- ConfirmBootLoader and the boot block -----------------------------------------------------

enum class Block0 {
  // kFactory leaves block 0 as the fixture made it. Every other value is written over it by Fill.
  kFactory,
  kErased,
  kStorageImage,
  kPartly,
  kOneByteOff,
  kStrayByte,
  kCodeImage
};

// Adds the program's images and a copy of the block that Fill overwrites, so each case can tell a
// confirmed block from the untouched one.
class BootBlockTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // Loads the firmware image before any case runs. images_ also supplies the required
    // boot-loader version that the checks compare against.
    ASSERT_TRUE(LoadFirmwareImage(host_->programPath.c_str(), &images_));
    // Block 0 past page 0 is saved before Fill, so a refused confirm can be compared with it.
    std::memcpy(factory_, recorder_->device.storage + kStoragePageSize, sizeof(factory_));
  }
  // Writes block 0 past page 0 as a run of the updater might have left it.
  void Fill(Block0 content) {
    uint8_t* boot = recorder_->device.storage + kStoragePageSize;
    if (content == Block0::kFactory) return;
    // Every case other than the factory one starts from an erased block.
    std::memset(boot, 0xFF, kSimBootBlockSize);
    if (content == Block0::kErased) return;
    // The current version handed to LoadBootLoaderImage decides which image comes back. With
    // 0x0200, the image written is the code-memory one that the confirm refuses.
    const VersionWord current = content == Block0::kCodeImage ? 0x0200 : 0x0100;
    ASSERT_TRUE(LoadBootLoaderImage(host_->programPath.c_str(), current, &images_));
    std::memcpy(boot, images_.bootLoaderImage.bytes, kStorageImageSize);
    // Blanks the eighth page of the image (index 7), which the case table calls page eight.
    if (content == Block0::kPartly) std::memset(boot + 7 * kStoragePageSize, 0xFF, kPage);
    // A single flipped bit in one page is enough for the confirm to refuse the block.
    if (content == Block0::kOneByteOff) boot[3 * kStoragePageSize + 17] ^= 0x01;
    // Writes a 0 into the last byte of the boot block, so the block no longer matches the image
    // followed by erased bytes.
    if (content == Block0::kStrayByte) boot[kSimBootBlockSize - 1] = 0x00;
  }
  // The request itself always succeeds. Its one reply byte is 1 when the model accepts the block
  // and 0 when it refuses.
  uint8_t Confirm() {
    Sent sent = Send(kIn, kConfirmBootLoader, 0, 0, Bytes(1, 0xAA));
    EXPECT_TRUE(sent.ok);
    return sent.buffer[0];
  }
  uint8_t factory_[kSimBootBlockSize];
  UpdateImages images_;
};

struct ConfirmCase {
  const char* name;
  Block0 content;
  bool imagesKnown;
  uint8_t reply;
};

class ConfirmTest : public BootBlockTest, public ::testing::WithParamInterface<ConfirmCase> {};

// An accepted block restarts the recorder at once and takes the required version. A refused one
// leaves the version at 0x0100, the factory block and the restart count as they were.
TEST_P(ConfirmTest, ConfirmsOnlyTheWholeStorageBootLoaderOfTheProgramsImages) {
  const ConfirmCase& c = GetParam();
  Fill(c.content);
  // With no program images known to the model, even the correct storage image is refused.
  if (!c.imagesKnown) ClearSimProgramImages();
  EXPECT_EQ(Confirm(), c.reply);
  if (c.reply != 0) {
    EXPECT_FALSE(IsRecorderPresent()) << "a confirmed boot loader restarts the recorder";
    EXPECT_EQ(recorder_->device.bootLoaderVersion, images_.requiredBootLoaderVersion);
    EXPECT_TRUE(SimBootBlockWhole(*recorder_)) << "the new block is the one it starts from";
  } else {
    EXPECT_TRUE(IsRecorderPresent()) << "nothing changes";
    EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0100);
    EXPECT_EQ(0, std::memcmp(recorder_->device.bootBlock, factory_, sizeof(factory_)));
    EXPECT_EQ(recorder_->faults.restarts, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ConfirmTest,
    ::testing::Values(ConfirmCase{"StorageImage", Block0::kStorageImage, true, 1},
                      ConfirmCase{"Erased", Block0::kErased, true, 0},
                      ConfirmCase{"PageEightMissing", Block0::kPartly, true, 0},
                      ConfirmCase{"OneByteOff", Block0::kOneByteOff, true, 0},
                      ConfirmCase{"StrayByteInPage63", Block0::kStrayByte, true, 0},
                      ConfirmCase{"CodeMemoryImage", Block0::kCodeImage, true, 0},
                      ConfirmCase{"ImagesUnknown", Block0::kStorageImage, false, 0},
                      ConfirmCase{"FactoryBlock", Block0::kFactory, true, 0}),
    [](const auto& testCase) { return testCase.param.name; });

struct PowerCase {
  const char* name;
  uint16_t bootLoader;
  Block0 content;
  // Confirmed with the restart withheld, so the new version only waits until the power cycle.
  bool confirmedFirst;  // ConfirmBootLoader before the power cycle, its restart withheld
  bool bricked;
};

class PowerCycleTest : public BootBlockTest, public ::testing::WithParamInterface<PowerCase> {};

// Fills block 0 and power-cycles the recorder. Below version 2.0, the recorder starts only from a
// whole block, either the factory one or one that was confirmed. Anything else leaves it bricked,
// and then a second power cycle or any request reaches nothing.
TEST_P(PowerCycleTest, BelowTwoPointZeroStartsOnlyFromAWholeBootBlock) {
  const PowerCase& c = GetParam();
  recorder_->device.bootLoaderVersion = c.bootLoader;
  Fill(c.content);
  if (c.confirmedFirst) {
    // The confirm is the run's first exchange, so withholding the restart at exchange 1 keeps the
    // recorder present after it.
    recorder_->faults.faultAtExchange = 1;
    recorder_->faults.faultKind = SimFaultKind::kNoRestart;
    ASSERT_EQ(Confirm(), 1);
    ASSERT_TRUE(IsRecorderPresent());
  }
  SimPowerCycle(recorder_.get());
  EXPECT_EQ(recorder_->presence.bricked, c.bricked);
  EXPECT_EQ(IsRecorderPresent(), !c.bricked);
  if (c.bricked) {
    // Off the bus for good: another power cycle, or a request, reaches nothing.
    SimPowerCycle(recorder_.get());
    EXPECT_FALSE(IsRecorderPresent());
    const size_t logged = recorder_->log.exchanges.size();
    EXPECT_FALSE(Send(kIn, kGetBootLoaderVersion, 0, 0, Bytes(2, 0)).ok);
    // A request to a bricked recorder is not even logged as an exchange.
    EXPECT_EQ(recorder_->log.exchanges.size(), logged);
  } else if (c.confirmedFirst) {
    EXPECT_EQ(recorder_->device.bootLoaderVersion, images_.requiredBootLoaderVersion);
  }
}

// BootLoaderInCodeMemory survives an erased block because version 0x0200 does not start from
// storage. NoVersionAnswerIsBelowTwo shows that a version of 0 counts as below 2.0.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PowerCycleTest,
    ::testing::Values(PowerCase{"FactoryBootLoader", 0x0100, Block0::kFactory, false, false},
                      PowerCase{"ErasedBlock", 0x0100, Block0::kErased, false, true},
                      PowerCase{"PartlyWritten", 0x0100, Block0::kPartly, false, true},
                      PowerCase{"WholeImageNeverConfirmed", 0x0100, Block0::kStorageImage, false,
                                true},
                      PowerCase{"ConfirmedImage", 0x0100, Block0::kStorageImage, true, false},
                      PowerCase{"BootLoaderInCodeMemory", 0x0200, Block0::kErased, false, false},
                      PowerCase{"NoVersionAnswerIsBelowTwo", 0x0000, Block0::kErased, false, true}),
    [](const auto& testCase) { return testCase.param.name; });

// --- Restarts ----------------------------------------------------------------------------------

// What a recorder runs once it has started again.
struct Running {
  bool inBootLoader;
  bool firmwareValid;
  uint16_t bootLoaderVersion;
  bool bootLoaderAnswers;
  // Compared whole, so a mismatch in any of the four fields fails the check.
  bool operator==(const Running&) const = default;
};

// Lets gtest print a Running when a comparison fails, with the version in hex.
std::ostream& operator<<(std::ostream& out, const Running& r) {
  return out << "{inBootLoader " << r.inBootLoader << ", firmwareValid " << r.firmwareValid
             << ", bootLoaderVersion 0x" << std::hex << r.bootLoaderVersion << std::dec
             << ", bootLoaderAnswers " << r.bootLoaderAnswers << "}";
}

// In the boot loader, with code memory erased and written whole; the image's boot-loader version
// word says 3.0.
void WholeImage(SimDevice* d) {
  d->inBootLoader = true;
  d->firmwareValid = false;
  std::fill(std::begin(d->pageErased), std::end(d->pageErased), true);
  std::fill(std::begin(d->chunkWritten), std::end(d->chunkWritten), true);
  d->codeMemory[kSimBootLoaderVersionOffset] = 0x00;
  d->codeMemory[kSimBootLoaderVersionOffset + 1] = 0x03;
}

struct StartAgainCase {
  const char* name;
  void (*setUp)(SimDevice* device);
  Running afterRestart;
  Running afterPowerCycle;
};

// gtest prints this name for the case instead of dumping its bytes.
void PrintTo(const StartAgainCase& c, std::ostream* out) {
  *out << c.name;
}

class StartAgainTest : public SimFixture, public ::testing::WithParamInterface<StartAgainCase> {
 protected:
  // Starts the recorder of the case again by restart or power cycle; checks what either way
  // forgets and returns what it runs.
  Running StartAgain(void (*how)(SimRecorder*)) {
    ResetSimRecorder(recorder_.get());
    recorder_->presence.restartLingerPolls = 2;
    recorder_->presence.restartAbsentPolls = 3;
    recorder_->presence.lingerPolls = 1;  // left from an earlier restart
    recorder_->presence.absentPolls = 1;
    GetParam().setUp(&recorder_->device);
    recorder_->device.bulkPending = true;
    how(recorder_.get());
    const SimDevice& d = recorder_->device;
    EXPECT_FALSE(d.bulkPending) << "an announced transfer outlived the start";
    EXPECT_FALSE(d.loadAcknowledged);
    // Both ways of starting again forget every page erase and chunk write.
    EXPECT_EQ(std::count(std::begin(d.pageErased), std::end(d.pageErased), true), 0);
    EXPECT_EQ(std::count(std::begin(d.chunkWritten), std::end(d.chunkWritten), true), 0);
    EXPECT_EQ(d.pendingBootLoaderVersion, 0) << "a confirmed boot loader waits still";
    EXPECT_FALSE(recorder_->presence.bricked);
    return Running{d.inBootLoader, d.firmwareValid, d.bootLoaderVersion, d.bootLoaderAnswers};
  }
};

// Runs the same case twice. The first time it starts again by a restart, after which the recorder
// is restarting with 2 linger polls and 3 absent polls. The second time it power-cycles, after
// which it is plugged at once with no counts left and no plug time pending.
TEST_P(StartAgainTest, ARestartAndAPowerCycleLeaveWhatEachShould) {
  const StartAgainCase& c = GetParam();
  const SimPresence& p = recorder_->presence;

  EXPECT_EQ(StartAgain(SimRestart), c.afterRestart) << "after a restart";
  EXPECT_EQ(p.lingerPolls, 2u);
  EXPECT_EQ(p.absentPolls, 3u);
  EXPECT_TRUE(p.restarting);

  EXPECT_EQ(StartAgain(SimPowerCycle), c.afterPowerCycle) << "after a power cycle";
  EXPECT_EQ(p.lingerPolls, 0u);
  EXPECT_EQ(p.absentPolls, 0u);
  EXPECT_FALSE(p.restarting);
  EXPECT_TRUE(p.plugged);
  EXPECT_EQ(p.plugAtMs, kSimNever);
}

// The cases differ only after an unacknowledged whole image. A restart takes the image's 0x0300 as
// the boot loader, while a power cycle keeps 0x0100, and that boot loader does not answer. A
// pending version of 0x0120 is taken up either way.
INSTANTIATE_TEST_SUITE_P(
    StartStates, StartAgainTest,
    ::testing::Values(StartAgainCase{"RunningFirmware",
                                     [](SimDevice*) {},
                                     {false, true, 0x0100, true},
                                     {false, true, 0x0100, true}},
                      StartAgainCase{"BrokenFirmware",
                                     [](SimDevice* d) { d->firmwareValid = false; },
                                     {true, false, 0x0100, true},
                                     {true, false, 0x0100, true}},
                      StartAgainCase{"PartOfAnImage",
                                     [](SimDevice* d) {
                                       d->inBootLoader = true;
                                       d->firmwareValid = false;
                                       d->pageErased[3] = true;
                                       d->chunkWritten[3 * kCodeChunksPerPage] = true;
                                     },
                                     {true, false, 0x0100, true},
                                     {true, false, 0x0100, true}},
                      StartAgainCase{"AcknowledgedWholeImage",
                                     [](SimDevice* d) {
                                       WholeImage(d);
                                       d->loadAcknowledged = true;
                                     },
                                     {false, true, 0x0100, true},
                                     {false, true, 0x0100, true}},
                      // Only a restart makes the unacknowledged image its boot loader.
                      StartAgainCase{"UnacknowledgedWholeImage",
                                     [](SimDevice* d) {
                                       WholeImage(d);
                                       d->bootLoaderAnswers = false;
                                     },
                                     {true, false, 0x0300, true},
                                     {true, false, 0x0100, false}},
                      StartAgainCase{"ConfirmedStorageBootLoader",
                                     [](SimDevice* d) {
                                       d->pendingBootLoaderVersion = 0x0120;
                                       d->bootLoaderAnswers = false;
                                     },
                                     {false, true, 0x0120, true},
                                     {false, true, 0x0120, true}},
                      StartAgainCase{"ConfirmedBootLoaderOverAnUnacknowledgedImage",
                                     [](SimDevice* d) {
                                       WholeImage(d);
                                       d->pendingBootLoaderVersion = 0x0120;
                                     },
                                     {true, false, 0x0120, true},
                                     {true, false, 0x0120, true}}),
    [](const auto& testCase) { return testCase.param.name; });

// A restart request that lingers is answered, then refuses requests with "restarting". Worked
// counts: the first presence test finds it still there, the next three find it gone and the fourth
// finds it back. That makes five presence tests and three exchanges: the restart, the refused
// request and the final one.
TEST_F(SimFixture, ALingeringRestartStaysOnTheBusRefusingRequestsThenLeaves) {
  recorder_->presence.restartLingerPolls = 2;
  recorder_->presence.restartAbsentPolls = 3;
  ASSERT_TRUE(Send(kIn, kRestartRecorder, 0, 0, {}).ok);
  EXPECT_TRUE(IsRecorderPresent());
  EXPECT_FALSE(Send(kIn, kGetFirmwareVersion, 0, 0, Bytes(2, 0)).ok);
  EXPECT_STREQ(recorder_->log.exchanges.back().reason, "restarting");
  std::vector<bool> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(IsRecorderPresent());
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true}));
  EXPECT_TRUE(Send(kIn, kGetFirmwareVersion, 0, 0, Bytes(2, 0)).ok);
  // Presence tests are counted apart from the exchanges.
  EXPECT_EQ(recorder_->log.presenceTests, 5u);
  EXPECT_EQ(recorder_->log.exchanges.size(), 3u);
}

struct WithheldRestartCase {
  const char* name;
  // Exchanges are counted from 1; 0 sets no fault.
  uint32_t faultAtExchange;  // kNoRestart at this exchange
  uint32_t noRestartAt;      // or at this restart of the run
  std::vector<bool> left;    // after each of three restart requests, whether it left the bus
};

class WithheldRestartTest : public SimFixture,
                            public ::testing::WithParamInterface<WithheldRestartCase> {};

// Sends three restart requests, each with or without a withheld restart. With the firmware broken,
// a restart that happens brings up the boot loader, while a withheld one leaves the firmware
// running.
TEST_P(WithheldRestartTest, TheWithheldRestartLeavesTheRecorderAsItWas) {
  const WithheldRestartCase& c = GetParam();
  recorder_->faults.faultAtExchange = c.faultAtExchange;
  recorder_->faults.faultKind =
      c.faultAtExchange != 0 ? SimFaultKind::kNoRestart : SimFaultKind::kNone;
  recorder_->faults.noRestartAt = c.noRestartAt;
  // Broken firmware: a restart that happens brings up the boot loader.
  recorder_->device.firmwareValid = false;
  std::vector<bool> left;
  for (int i = 0; i < 3; ++i) {
    // Cleared each time, so that only this round's restart can set it.
    recorder_->device.inBootLoader = false;
    ASSERT_TRUE(Send(kIn, kRestartRecorder, 0, 0, {}).ok) << "the request itself is answered";
    left.push_back(!IsRecorderPresent());
    if (left.back()) {
      EXPECT_TRUE(recorder_->device.inBootLoader);
      // Clears what is left of the absence, so the next request finds the recorder on the bus.
      recorder_->presence.absentPolls = 0;
    } else {
      EXPECT_FALSE(recorder_->device.inBootLoader) << "still running what it ran";
    }
  }
  EXPECT_EQ(left, c.left);
  // Withheld restarts are counted too, one per request.
  EXPECT_EQ(recorder_->faults.restarts, 3u);
}

// Worked: with the fault at exchange 2, the second request is the one withheld, since presence
// tests are not exchanges. With noRestartAt 3, the third restart of the run is withheld.
INSTANTIATE_TEST_SUITE_P(
    Faults, WithheldRestartTest,
    ::testing::Values(WithheldRestartCase{"FaultAtTheSecondRequest", 2, 0, {true, false, true}},
                      WithheldRestartCase{"ThirdRestartOfTheRun", 0, 3, {true, true, false}},
                      WithheldRestartCase{"None", 0, 0, {true, true, true}}),
    [](const auto& testCase) { return testCase.param.name; });

// --- Whole updates under the freedoms of a real recorder ----------------------------------------

struct RunRecord {
  std::string output;
  // The request log of the simulated recorder, as RequestLog returns it for the run.
  std::vector<std::pair<int, int>> requests;
  std::vector<bool> ok;
  uint16_t bootLoader;
  uint16_t firmware;
  std::string serial;
};

class FreedomTest : public SimFixture {
 protected:
  // Clears the output and queues the keys "YLYY" for the updater's prompts. It then runs the
  // updater, which must return 0, and records what a user or the recorder would see afterwards.
  RunRecord Run() {
    host_->output.clear();
    Keys("YLYY");
    EXPECT_EQ(RunUpdater(), 0);
    RunRecord run{host_->output,
                  RequestLog(*recorder_),
                  {},
                  recorder_->device.bootLoaderVersion,
                  SimFirmwareVersion(*recorder_),
                  ""};
    for (const SimExchange& e : recorder_->log.exchanges) run.ok.push_back(e.ok);
    // Room for the 21-byte serial and its terminator.
    char serial[22];
    SimSerialText(*recorder_, serial);
    run.serial = serial;
    return run;
  }
  // Resets the recorder and drops queued keys, so a second Run starts from the same state as the
  // first.
  void Fresh() {
    ResetSimRecorder(recorder_.get());
    host_->keyCodes.clear();
  }
};

// Runs a plain update, then the same update again with other erase, load-done, post-update and
// status reply bytes and a restart that lingers for 4 polls. Output, requests, results, versions
// and serial must all match the plain run.
TEST_F(FreedomTest, OtherReplyBytesAndALingeringRestartChangeNothingTheUpdaterDoes) {
  const RunRecord plain = Run();
  // The plain run must have replaced the firmware, or there would be nothing to compare against.
  ASSERT_NE(plain.output.find(kReplacingFirmware + kStepOk), std::string::npos) << plain.output;

  Fresh();
  recorder_->device.eraseStatusReply = 5;
  const uint8_t erasePage[2] = {0x12, 0x34};
  const uint8_t loadDone[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  const uint8_t postUpdate[4] = {0xFF, 0x00, 0x7F, 0x80};
  std::memcpy(recorder_->device.erasePageReply, erasePage, 2);
  std::memcpy(recorder_->device.loadDoneReply, loadDone, 4);
  std::memcpy(recorder_->device.postUpdateReply, postUpdate, 4);
  recorder_->presence.restartLingerPolls = 4;
  const RunRecord varied = Run();

  EXPECT_EQ(varied.output, plain.output);
  EXPECT_EQ(varied.requests, plain.requests);
  EXPECT_EQ(varied.ok, plain.ok);
  EXPECT_EQ(varied.bootLoader, plain.bootLoader);
  EXPECT_EQ(varied.firmware, plain.firmware);
  EXPECT_EQ(varied.serial, plain.serial);
  // The replies did differ.
  for (const SimExchange& e : recorder_->log.exchanges) {
    // Only vendor exchanges carry the reply bytes. Bulk exchanges with the same request code are
    // skipped.
    if (e.request == kEraseCodePage && e.op == SimExchange::kVendor) {
      EXPECT_EQ(e.data, Bytes(erasePage, erasePage + 2));
    }
    if (e.request == kFirmwareLoadDone) {
      EXPECT_EQ(e.data, Bytes(loadDone, loadDone + 4));
    }
    if (e.request == kPostUpdateRequest) {
      EXPECT_EQ(e.data, Bytes(postUpdate, postUpdate + 4));
    }
    if (e.request == kStorageGetStatus && e.op == SimExchange::kVendor) {
      EXPECT_EQ(e.data, Bytes{5});
    }
  }
}

}  // namespace
