// What a writing step tells the dialogue when its outcome is shown: its first failure and, in the
// storage method, what became of storage block 0's page 0 (the recorder's own data) and of the
// copy of the block kept on the host before the erase.
#pragma once

#include <cstdint>

#include "platform/host_services.h"
#include "protocol/step_failure.h"

enum class PageZeroOutcome : uint8_t {
  kUntouched,    // the storage method did not erase block 0
  kWrittenBack,  // page 0 went back as it was read
  kRestored,     // page 0 was read erased; it went back from an earlier copy of this recorder
  kNotWritten,   // its write did not land: page 0 is erased or part written on the recorder
};

struct BlockCopyNote {
  char copyName[kDataFileNameSize];      // the copy of block 0 as read; empty when none was kept
  char restoredFrom[kDataFileNameSize];  // the copy whose page 0 went back; empty when none
  PageZeroOutcome pageZero;
  char why[kSystemReasonSize];  // the system's reason when the copy could not be kept
};

struct StepReport {
  StepFailure failure;
  BlockCopyNote blockCopy;
};

// What a step has met when it begins: nothing.
inline constexpr StepReport kNoStepReport = {kNoStepFailure,
                                             {{}, {}, PageZeroOutcome::kUntouched, {}}};
