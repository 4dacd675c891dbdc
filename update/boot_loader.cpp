#include "update/boot_loader.h"

#include <algorithm>
#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"
#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/step_failure.h"
#include "protocol/storage.h"
#include "update/block_copy.h"
#include "update/images.h"
#include "update/write_hold.h"

namespace {

// The storage method's working block: storage block 0 as read, then as it is to be written, then
// as it was read back; one page a slot. The step's own, on its stack while it runs (135168 bytes:
// the main thread's stack is 8 MiB on Linux and the 2 MiB that the Windows linker reserves).
struct WorkingBlock {
  uint8_t bytes[kStorageBlockSize];
};

// Sends of page 0's write: the first and up to two more after a refused set-up.
constexpr int kPageZeroTries = 3;

// The storage page whose read-back (in slot page - 1) first differs from the image.
int32_t FirstDifferingPage(const WorkingBlock& block, const uint8_t* bootLoaderImage) {
  for (uint32_t offset = 0; offset < kStorageImageSize; offset += kStoragePageSize) {
    const uint32_t size = std::min<uint32_t>(kStoragePageSize, kStorageImageSize - offset);
    if (std::memcmp(block.bytes + offset, bootLoaderImage + offset, size) != 0) {
      return static_cast<int32_t>(offset / kStoragePageSize + 1);
    }
  }
  return kNoPlace;
}

// Block 0 is erased next; page 0 is written back from this read, so without the whole block in
// hand nothing may be erased. Nothing is changed yet.
bool ReadBlockZero(StepFailure* failure, WorkingBlock* block) {
  uint32_t moved = 0;
  if (!ReadStoragePages(failure, block->bytes, 0, kStoragePagesPerBlock, &moved) ||
      moved != kStorageBlockSize) {
    // The read's own failure is kept by now; this stands for a driver that moved less unasked.
    (void)NoteRequest(failure, DriverResult::kShort, kStorageReadPages, 0, kNoPlace,
                      kStoragePagesPerBlock);
    return false;
  }
  return true;
}

// The block as the recorder holds it goes to the host before anything is erased; page 0 comes
// back from an earlier copy when an earlier run lost it. Then the new boot loader takes the rest.
bool PrepareBlockZero(const SerialNumber& serial, StepReport* report,
                      const uint8_t* bootLoaderImage, WorkingBlock* block) {
  if (!ReadBlockZero(&report->failure, block)) return false;
  if (!KeepBlockCopy(block->bytes, serial, &report->blockCopy)) {
    NoteFailure(&report->failure, FailureKind::kCopyNotKept);
    return false;
  }
  (void)FindLostPageZero(block->bytes, serial, report->blockCopy.restoredFrom);
  std::memset(block->bytes + kStoragePageSize, 0xFF, kStorageBlockSize - kStoragePageSize);
  std::memcpy(block->bytes + kStoragePageSize, bootLoaderImage, kStorageImageSize);
  return true;
}

// Page 0, the recorder's own data, lands or the step says so. A page is programmed once after an
// erase: it is sent again only when nothing of it can have been programmed (its set-up failed and
// no byte of it went out), at most twice. A failure that was mended leaves nothing in the step's
// record.
bool WritePageZero(StepFailure* failure, WorkingBlock* block) {
  StepFailure attempt = kNoStepFailure;
  for (int tries = 0; tries < kPageZeroTries; ++tries) {
    attempt = kNoStepFailure;
    uint32_t moved = 0;
    const bool setUp = WriteStoragePage(&attempt, block->bytes, 0, &moved);
    if (setUp && moved == kStoragePageSize) return true;
    if (setUp || moved != 0) break;
  }
  if (failure->kind == FailureKind::kNone) *failure = attempt;
  return false;
}

// Starts with the erase, the first change to the recorder; the caller holds the write.
bool WriteBootLoaderToStorage(const WriteHold&, StepReport* report, const uint8_t* bootLoaderImage,
                              WorkingBlock* block) {
  StepFailure* failure = &report->failure;
  // The erase and the writes of the boot loader's pages are not examined: the read-back below
  // judges what landed. Page 0 is not read back: its own write says whether it landed.
  (void)EraseStorageBlock(failure, 0, 0);
  const bool pageZeroWritten = WritePageZero(failure, block);
  report->blockCopy.pageZero = !pageZeroWritten ? PageZeroOutcome::kNotWritten
                               : report->blockCopy.restoredFrom[0] != 0
                                   ? PageZeroOutcome::kRestored
                                   : PageZeroOutcome::kWrittenBack;
  for (uint32_t page = 1; page < kStoragePagesPerBlock; ++page) {
    (void)WriteStoragePage(failure, block->bytes + size_t{page} * kStoragePageSize, page);
  }

  // Read pages 1 to 63 back into slots 0 to 62. A page that did not come back whole was not
  // verified, whatever its slot still holds.
  bool allReadBack = true;
  for (uint32_t slot = 0; slot + 1 < kStoragePagesPerBlock; ++slot) {
    uint32_t pageMoved = 0;
    const bool setUp = ReadStoragePages(failure, block->bytes + size_t{slot} * kStoragePageSize,
                                        slot + 1, 1, &pageMoved);
    const bool compared = size_t{slot} * kStoragePageSize < kStorageImageSize;
    if (compared && (!setUp || pageMoved != kStoragePageSize)) allReadBack = false;
  }

  uint8_t result =
      (allReadBack && std::memcmp(block->bytes, bootLoaderImage, kStorageImageSize) == 0) ? 1 : 0;
  if (result == 0) {
    NoteFailure(failure, FailureKind::kReadBackDiffers,
                FirstDifferingPage(*block, bootLoaderImage));
    return false;
  }
  // Only the reply byte counts: a request that brings none leaves the comparison's 1.
  (void)NoteRequest(failure, ConfirmBootLoader(&result), kConfirmBootLoader);
  if (result == 0) NoteFailure(failure, FailureKind::kNotConfirmed);
  return result != 0;
}

// The storage method, whole. Its working block is its own: on its stack for the step's length.
bool ReplaceBootLoaderInStorage(const uint8_t* bootLoaderImage, const SerialNumber& serial,
                                ShowStepOutcome showOutcome, StepReport* report) {
  WorkingBlock block;
  if (!PrepareBlockZero(serial, report, bootLoaderImage, &block)) {
    showOutcome(false, *report);
    return false;
  }
  // Given back when the step returns, after its outcome. The recorder starts its new boot loader
  // by itself once it has confirmed it.
  const WriteHold hold;
  const bool ok = WriteBootLoaderToStorage(hold, report, bootLoaderImage, &block);
  showOutcome(ok, *report);
  return ok;
}

// The code-memory method, whole; it starts with the entry's erase, the first change to the
// recorder.
bool ReplaceBootLoaderInCodeMemory(const uint8_t* bootLoaderImage, ShowStepOutcome showOutcome,
                                   StepReport* report) {
  // Given back when the step returns: after its outcome and the new boot loader's start.
  const WriteHold hold;
  // A recorder that did not restart is still running its firmware: nothing is programmed.
  const bool ok =
      EnterBootLoader(&report->failure) && ProgramCodeMemory(&report->failure, bootLoaderImage);
  showOutcome(ok, *report);
  // The new boot loader runs only after its restart, which belongs to the step: the request goes
  // out after "OK" is shown and before the hold is given back. Not examined: the wait that
  // follows tells whether the recorder restarted.
  if (ok) (void)RestartRecorder();
  return ok;
}

}  // namespace

BootLoaderMethod BootLoaderMethodFor(VersionWord currentBootLoaderVersion) {
  return currentBootLoaderVersion < kCodeMemoryBootLoaderVersion ? BootLoaderMethod::kStorage
                                                                 : BootLoaderMethod::kCodeMemory;
}

bool ReplaceBootLoader(const UpdateImages& images, const RecorderIdentity& identity,
                       ShowStepOutcome showOutcome, StepReport* report) {
  const uint8_t* image = images.bootLoaderImage.bytes;
  *report = kNoStepReport;
  return BootLoaderMethodFor(identity.bootLoaderVersion) == BootLoaderMethod::kStorage
             ? ReplaceBootLoaderInStorage(image, identity.serialBytesAsRead, showOutcome, report)
             : ReplaceBootLoaderInCodeMemory(image, showOutcome, report);
}

bool AwaitNewBootLoader(StepFailure* failure) {
  return NoteRestart(failure, WaitForRestart());
}
