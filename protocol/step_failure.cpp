/*
 * Keeps only a step's first failure: each Note function fills the record while its kind is still
 * kNone and otherwise leaves it, so a later failure never replaces the cause that the step
 * reports.
 */
#include "protocol/step_failure.h"

#include "link/driver_link.h"

bool NoteRequest(StepFailure* failure, DriverResult result, uint8_t request, int32_t page,
                 int32_t chunk, uint32_t pageCount) {
  if (Succeeded(result)) return true;
  if (failure->kind == FailureKind::kNone) {
    *failure = {FailureKind::kRequest, request, result, page, chunk, pageCount, false};
  } else if (result == DriverResult::kGone) {
    // A later failure that finds the recorder gone only sets goneLater, so an unexplained first
    // failure can be read as the unplug.
    failure->goneLater = true;
  }
  return false;
}

void NoteFailure(StepFailure* failure, FailureKind kind, int32_t page) {
  if (failure->kind != FailureKind::kNone) return;
  *failure = {kind, 0, DriverResult::kOther, page, kNoPlace, 1, false};
}

bool NoteRestart(StepFailure* failure, RestartOutcome outcome) {
  if (outcome == RestartOutcome::kStayed) NoteFailure(failure, FailureKind::kRestartStayed);
  if (outcome == RestartOutcome::kNotBack) NoteFailure(failure, FailureKind::kRestartNotBack);
  if (outcome == RestartOutcome::kSeveralRecorders) {
    NoteFailure(failure, FailureKind::kSeveralRecorders);
  }
  // True only for kBack; a wait that gave up notes its own kind first.
  return outcome == RestartOutcome::kBack;
}
