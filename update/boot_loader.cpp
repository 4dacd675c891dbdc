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
// One storage block, seen as 64 slots of one page each.
uint8_t gWorkingBlock[kStorageBlockSize];
// Sends of page 0's write: the first and up to two more after a refused set-up.
constexpr int kPageZeroTries = 3;

// The storage page whose read-back (in slot page - 1) first differs from the image.
int32_t FirstDifferingPage(const uint8_t* bootLoaderImage) {
  for (uint32_t offset = 0; offset < kStorageImageSize; offset += kStoragePageSize) {
    const uint32_t size = std::min<uint32_t>(kStoragePageSize, kStorageImageSize - offset);
    if (std::memcmp(gWorkingBlock + offset, bootLoaderImage + offset, size) != 0) {
      return static_cast<int32_t>(offset / kStoragePageSize + 1);
    }
  }
  return kNoPlace;
}

// Block 0 is erased next; page 0 is written back from this read, so without the whole block in
// hand nothing may be erased. Nothing is changed yet.
bool ReadBlockZero(StepFailure* failure) {
  uint32_t moved = 0;
  if (!ReadStoragePages(failure, gWorkingBlock, 0, kStoragePagesPerBlock, &moved) ||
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
                      const uint8_t* bootLoaderImage) {
  if (!ReadBlockZero(&report->failure)) return false;
  if (!KeepBlockCopy(gWorkingBlock, serial, &report->blockCopy)) {
    NoteFailure(&report->failure, FailureKind::kCopyNotKept);
    return false;
  }
  (void)FindLostPageZero(gWorkingBlock, serial, report->blockCopy.restoredFrom);
  std::memset(gWorkingBlock + kStoragePageSize, 0xFF, kStorageBlockSize - kStoragePageSize);
  std::memcpy(gWorkingBlock + kStoragePageSize, bootLoaderImage, kStorageImageSize);
  return true;
}

// Page 0, the recorder's own data, lands or the step says so. A page is programmed once after an
// erase: it is sent again only when nothing of it can have been programmed (its set-up failed and
// no byte of it went out), at most twice. A failure that was mended leaves nothing in the step's
// record.
bool WritePageZero(StepFailure* failure) {
  StepFailure attempt = kNoStepFailure;
  for (int tries = 0; tries < kPageZeroTries; ++tries) {
    attempt = kNoStepFailure;
    uint32_t moved = 0;
    const bool setUp = WriteStoragePage(&attempt, gWorkingBlock, 0, &moved);
    if (setUp && moved == kStoragePageSize) return true;
    if (setUp || moved != 0) break;
  }
  if (failure->kind == FailureKind::kNone) *failure = attempt;
  return false;
}

// Starts with the erase, the first change to the recorder; the caller holds the write.
bool WriteBootLoaderToStorage(const WriteHold&, StepReport* report,
                              const uint8_t* bootLoaderImage) {
  StepFailure* failure = &report->failure;
  // The erase and the writes of the boot loader's pages are not examined: the read-back below
  // judges what landed. Page 0 is not read back: its own write says whether it landed.
  (void)EraseStorageBlock(failure, 0, 0);
  const bool pageZeroWritten = WritePageZero(failure);
  report->blockCopy.pageZero = !pageZeroWritten ? PageZeroOutcome::kNotWritten
                               : report->blockCopy.restoredFrom[0] != 0
                                   ? PageZeroOutcome::kRestored
                                   : PageZeroOutcome::kWrittenBack;
  for (uint32_t page = 1; page < kStoragePagesPerBlock; ++page) {
    (void)WriteStoragePage(failure, gWorkingBlock + size_t{page} * kStoragePageSize, page);
  }

  // Read pages 1 to 63 back into slots 0 to 62. A page that did not come back whole was not
  // verified, whatever its slot still holds.
  bool allReadBack = true;
  for (uint32_t slot = 0; slot + 1 < kStoragePagesPerBlock; ++slot) {
    uint32_t pageMoved = 0;
    const bool setUp = ReadStoragePages(failure, gWorkingBlock + size_t{slot} * kStoragePageSize,
                                        slot + 1, 1, &pageMoved);
    const bool compared = size_t{slot} * kStoragePageSize < kStorageImageSize;
    if (compared && (!setUp || pageMoved != kStoragePageSize)) allReadBack = false;
  }

  uint8_t result =
      (allReadBack && std::memcmp(gWorkingBlock, bootLoaderImage, kStorageImageSize) == 0) ? 1 : 0;
  if (result == 0) {
    NoteFailure(failure, FailureKind::kReadBackDiffers, FirstDifferingPage(bootLoaderImage));
    return false;
  }
  // Only the reply byte counts: a request that brings none leaves the comparison's 1.
  (void)NoteRequest(failure, ConfirmBootLoader(&result), kConfirmBootLoader);
  if (result == 0) NoteFailure(failure, FailureKind::kNotConfirmed);
  return result != 0;
}

// Starts with the entry's erase, the first change to the recorder; the caller holds the write.
bool ReplaceBootLoaderInCodeMemory(const WriteHold&, StepFailure* failure,
                                   const uint8_t* bootLoaderImage) {
  // A recorder that did not restart is still running its firmware: nothing is programmed.
  if (!EnterBootLoader(failure)) return false;
  return ProgramCodeMemory(failure, bootLoaderImage);
}

// The storage method's recorder restarts by itself once it has confirmed its new boot loader; the
// code-memory method's is asked to.
void StartNewBootLoader(BootLoaderMethod method) {
  if (method != BootLoaderMethod::kCodeMemory) return;
  // Not examined: the wait that follows tells whether the recorder restarted.
  (void)RestartRecorder();
}

}  // namespace

BootLoaderMethod BootLoaderMethodFor(VersionWord currentBootLoaderVersion) {
  return currentBootLoaderVersion < kCodeMemoryBootLoaderVersion ? BootLoaderMethod::kStorage
                                                                 : BootLoaderMethod::kCodeMemory;
}

bool ReplaceBootLoader(const UpdateImages& images, const RecorderIdentity& identity,
                       ShowStepOutcome showOutcome, StepReport* report) {
  const BootLoaderMethod method = BootLoaderMethodFor(identity.bootLoaderVersion);
  const uint8_t* image = images.bootLoaderImage.bytes;
  *report = kNoStepReport;
  if (method == BootLoaderMethod::kStorage &&
      !PrepareBlockZero(identity.serialBytesAsRead, report, image)) {
    showOutcome(false, *report);
    return false;
  }
  // Given back when the step returns: after its outcome and the new boot loader's start.
  const WriteHold hold;
  const bool ok = method == BootLoaderMethod::kStorage
                      ? WriteBootLoaderToStorage(hold, report, image)
                      : ReplaceBootLoaderInCodeMemory(hold, &report->failure, image);
  showOutcome(ok, *report);
  // The new boot loader runs only after its restart, which belongs to the step: the request goes
  // out after "OK" is shown and before the hold is given back.
  if (ok) StartNewBootLoader(method);
  return ok;
}

bool AwaitNewBootLoader(StepFailure* failure) {
  return NoteRestart(failure, WaitForRestart());
}
