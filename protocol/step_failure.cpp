#include "protocol/step_failure.h"

#include <cstdio>

#include "link/driver_link.h"
#include "protocol/command_set.h"

namespace {

struct RequestEntry {
  uint8_t code;
  const char* name;
};

constexpr RequestEntry kRequestNames[] = {
    {kReadCodeMemory, "ReadCodeMemory"},
    {kWriteCodeMemory, "WriteCodeMemory"},
    {kEraseCodePage, "EraseCodePage"},
    {kRestartRecorder, "RestartRecorder"},
    {kGetBootLoaderVersion, "GetBootLoaderVersion"},
    {kFirmwareLoadDone, "FirmwareLoadDone"},
    {kPostUpdateRequest, "PostUpdateRequest"},
    {kGetSerialNumber, "GetSerialNumber"},
    {kSetSerialNumber, "SetSerialNumber"},
    {kConfirmBootLoader, "ConfirmBootLoader"},
    {kGetFirmwareVersion, "GetFirmwareVersion"},
    {kStorageEraseBlock, "StorageEraseBlock"},
    {kStorageGetStatus, "StorageGetStatus"},
    {kStorageReadPages, "StorageReadPages"},
    {kStorageWritePages, "StorageWritePages"},
};

bool IsStorageRequest(uint8_t request) {
  return request == kStorageReadPages || request == kStorageWritePages;
}

// " (code page 3, chunk 5)", " (storage page 9)", " (storage pages 0 to 63)" or nothing.
void FormatPlace(const StepFailure& f, char* place, size_t size) {
  place[0] = 0;
  if (f.page == kNoPlace) return;
  if (IsStorageRequest(f.request) && f.pageCount > 1) {
    std::snprintf(place, size, " (storage pages %d to %u)", static_cast<int>(f.page),
                  static_cast<unsigned>(f.page) + f.pageCount - 1);
  } else if (IsStorageRequest(f.request)) {
    std::snprintf(place, size, " (storage page %d)", static_cast<int>(f.page));
  } else if (f.chunk != kNoPlace) {
    std::snprintf(place, size, " (code page %d, chunk %d)", static_cast<int>(f.page),
                  static_cast<int>(f.chunk));
  } else {
    std::snprintf(place, size, " (code page %d)", static_cast<int>(f.page));
  }
}

// What the recovery is: a recorder that went away must come back first; any other can be updated
// again at once, and must not be unplugged before (a storage boot loader may be half written).
const char* AdviceFor(const StepFailure& f) {
  if (f.kind == FailureKind::kSeveralRecorders || f.cause == DriverResult::kSeveralRecorders) {
    return "Disconnect all but the one to update and run the updater again.";
  }
  const bool gone =
      (f.kind == FailureKind::kRequest && (f.cause == DriverResult::kGone || f.goneLater)) ||
      f.kind == FailureKind::kRestartNotBack;
  return gone ? "Plug the recorder in again and run the updater again."
              : "Keep the recorder plugged in and run the updater again.";
}

// What failed, without the program's name and the advice.
void DescribeFailure(const StepFailure& f, char* what, size_t size) {
  const unsigned limitS = static_cast<unsigned>(kRestartPhaseLimitMs / 1000);
  const char* fixed = "";
  switch (f.kind) {
    case FailureKind::kRequest: {
      char place[48];
      FormatPlace(f, place, sizeof(place));
      std::snprintf(what, size, "%s%s failed: %s", RequestName(f.request), place,
                    DescribeDriverResult(f.cause));
      return;
    }
    case FailureKind::kRestartStayed:
      std::snprintf(what, size, "the recorder did not restart: it stayed on the bus for %u s",
                    limitS);
      return;
    case FailureKind::kRestartNotBack:
      std::snprintf(what, size, "the recorder did not come back within %u s of its restart",
                    limitS);
      return;
    case FailureKind::kReadBackDiffers:
      std::snprintf(what, size, "storage page %d read back different from what was written",
                    static_cast<int>(f.page));
      return;
    case FailureKind::kNotConfirmed:
      fixed = "the recorder did not confirm its new boot loader";
      break;
    case FailureKind::kSeveralRecorders:
      fixed = "more than one recorder is connected after a restart";
      break;
    case FailureKind::kNoBootLoader:
      fixed = "the recorder reports no boot loader (version 0)";
      break;
    case FailureKind::kNone:
      break;
  }
  std::snprintf(what, size, "%s", fixed);
}

}  // namespace

bool NoteRequest(StepFailure* failure, DriverResult result, uint8_t request, int32_t page,
                 int32_t chunk, uint32_t pageCount) {
  if (Succeeded(result)) return true;
  if (failure->kind == FailureKind::kNone) {
    *failure = {FailureKind::kRequest, request, result, page, chunk, pageCount, false};
  } else if (result == DriverResult::kGone) {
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
  return outcome == RestartOutcome::kBack;
}

const char* RequestName(uint8_t request) {
  for (const RequestEntry& entry : kRequestNames) {
    if (entry.code == request) return entry.name;
  }
  return "request";
}

size_t FormatStepFailure(const StepFailure& f, char* text, size_t size) {
  if (size == 0) return 0;
  text[0] = 0;
  if (f.kind == FailureKind::kNone) return 0;
  char what[160];
  DescribeFailure(f, what, sizeof(what));
  const int length = std::snprintf(text, size, "vkupdate: %s. %s\n", what, AdviceFor(f));
  if (length < 0) return 0;
  return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}
