// The first failure of an update step, kept by the procedures where the cause is known, so that a
// step that ends "Failed" can say why and what to do next. Only causes are kept here: the words
// said to the user are the program's (app/step_failure_text.h).
#pragma once

#include <cstdint>

#include "link/driver_link.h"

enum class FailureKind : uint8_t {
  kNone,
  kRequest,           // a request or its transfer failed: request, place and cause
  kRestartStayed,     // the recorder did not leave the bus for its restart within the limit
  kRestartNotBack,    // the recorder left for its restart and did not come back within the limit
  kReadBackDiffers,   // a storage page read back different from what was written: page
  kNoBootLoader,      // the recorder reports boot-loader version 0
  kNotConfirmed,      // ConfirmBootLoader answered 0: the recorder did not take its new boot loader
  kSeveralRecorders,  // a restart wait found more than one recorder and gave up
  kCopyNotKept,       // the copy of storage block 0 could not be kept on the host: nothing erased
};

inline constexpr int32_t kNoPlace = -1;

struct StepFailure {
  FailureKind kind;
  uint8_t request;  // by its code in the command set
  DriverResult cause;
  // Code-memory requests: the code page and chunk; storage requests: the first storage page and
  // the count of pages. kNoPlace where a request has none.
  int32_t page;
  int32_t chunk;
  uint32_t pageCount;
  // A later request of the same step found the recorder gone: a first failure that the driver
  // could not explain (an I/O error as the device dropped off the bus) was the unplug.
  bool goneLater;
};

// What a step has met when it begins: nothing. Each step keeps its own record, from its first
// request until its outcome is shown, and hands it to what it calls.
inline constexpr StepFailure kNoStepFailure = {
    FailureKind::kNone, 0, DriverResult::kOk, kNoPlace, kNoPlace, 0, false};

// Keeps a failed request when it is the step's first failure. Returns whether it succeeded.
bool NoteRequest(StepFailure* failure, DriverResult result, uint8_t request,
                 int32_t page = kNoPlace, int32_t chunk = kNoPlace, uint32_t pageCount = 1);
// Keeps a failure that is not a request's, when it is the step's first.
void NoteFailure(StepFailure* failure, FailureKind kind, int32_t page = kNoPlace);
// Keeps a restart wait that gave up, when it is the step's first failure. Returns whether the
// recorder came back.
bool NoteRestart(StepFailure* failure, RestartOutcome outcome);
