/*
 * Wraps each step of the simulated driver so tests can disturb and watch the link. The open,
 * descriptor, bulk-write and close steps pass straight through. The vendor-request and bulk-read
 * steps read and update the single DriverTap. A storage read set-up records its first page and
 * page count and resets the transfer count, and the bulk reads that follow use these to find a
 * single-page read-back to corrupt or cut short. Restart requests copy code memory before they are
 * passed on and the open count after. InstallDriverTap resets the tap and wires these steps into a
 * run, so it must come before that run's exchanges.
 */
#include "tests/unit/driver_tap.h"

#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "sim/sim_run.h"

namespace {

// Shared by every step below and returned by InstallDriverTap; each install resets it, so it holds
// state only for the latest run.
DriverTap gTap;

DriverResult TapOpen(const char* name, DriverHandle* handle) {
  return SimDriverSteps().open(name, handle);
}
DriverResult TapDescriptor(DriverHandle handle, uint8_t* descriptor) {
  return SimDriverSteps().readDescriptor(handle, descriptor);
}

DriverResult TapVendor(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                       uint16_t length) {
  SimRecorder* recorder = ActiveSimRecorder();
  const uint8_t request = UnpackVendorRequestBlock(block).request;
  // Only a storage read set-up of the exact page-request length is parsed: a big-endian page count
  // at byte 9 and the first page at byte 13.
  if (request == kStorageReadPages && length == kStoragePageRequestSize) {
    gTap.setUpPageCount = ReadBigEndian32(buffer + 9);
    gTap.setUpFirstPage = ReadBigEndian32(buffer + 13);
    gTap.transfersSinceSetUp = 0;
  }
  if (request == kRestartRecorder) {
    // Copies the first 0x2A00 bytes of code memory before the request is passed on, so the copy
    // shows memory as it stood at the restart request.
    gTap.codeAtRestart.emplace_back(recorder->device.codeMemory,
                                    recorder->device.codeMemory + 0x2A00);
  }
  const DriverResult result = SimDriverSteps().vendorRequest(handle, block, buffer, length);
  // Taken only after the request has been passed on to the simulated driver.
  if (request == kRestartRecorder) gTap.opensAtLastRestart = recorder->log.opens;
  // The write set-up has already gone through to the recorder; only its answer is replaced by a
  // timeout, once per count left.
  if (request == kStorageWritePages && gTap.writeSetUpAnswersLost > 0) {
    --gTap.writeSetUpAnswersLost;
    return DriverResult::kTimedOut;
  }
  return result;
}

DriverResult TapBulkRead(DriverHandle handle, const uint8_t* pipe, uint8_t* buffer, uint32_t length,
                         uint32_t* done) {
  const bool single = gTap.setUpPageCount == 1;
  const int page = static_cast<int>(gTap.setUpFirstPage);
  const int transfer = gTap.transfersSinceSetUp++;
  // Once the short page's first transfer has been made, every later transfer before the next
  // set-up is refused.
  if (single && page == gTap.shortPage && transfer > 0) return DriverResult::kRefused;
  const DriverResult result = SimDriverSteps().bulkRead(handle, pipe, buffer, length, done);
  // Flips the low bit of one byte on the first transfer only, and only when that offset lies
  // inside the bytes actually delivered.
  if (single && page == gTap.flipPage && transfer == 0 && gTap.flipOffset < *done) {
    buffer[gTap.flipOffset] ^= 0x01;
  }
  // Any delivery above 1000 bytes is reported as exactly 1000; for example, 2048 delivered becomes
  // 1000.
  if (single && page == gTap.shortPage && transfer == 0 && *done > 1000) *done = 1000;
  return result;
}

DriverResult TapBulkWrite(DriverHandle handle, const uint8_t* pipe, uint8_t* buffer,
                          uint32_t length, uint32_t* done) {
  return SimDriverSteps().bulkWrite(handle, pipe, buffer, length, done);
}
void TapClose(DriverHandle handle) {
  SimDriverSteps().close(handle);
}

const DriverSteps kTapSteps = {.open = TapOpen,
                               .readDescriptor = TapDescriptor,
                               .vendorRequest = TapVendor,
                               .bulkRead = TapBulkRead,
                               .bulkWrite = TapBulkWrite,
                               .close = TapClose,
                               .locate = nullptr,
                               .explainAbsence = nullptr,
                               .hintFor = nullptr};

}  // namespace

DriverTap& InstallDriverTap(SimRun* run, SimRecorder* recorder) {
  // Reset first, because gTap outlives each test and would otherwise carry fault settings and
  // records from an earlier one.
  gTap = DriverTap{};
  WireSimRun(run, {.recorder = recorder, .steps = &kTapSteps});
  return gTap;
}
