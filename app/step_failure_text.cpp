/*
 * Turns the record a failed step kept into words for the user. DescribeStepFailure picks the
 * wording by failure kind; for a failed request it names the request, adds the page or chunk that
 * FormatPlace derives from the command table's kind of place, and names the cause through
 * DescribeDriverResult. FormatStepFailure puts the program name before that text and AdviceFor's
 * next step after it, all on one line. Every function writes with snprintf into the caller's
 * buffer, so text that does not fit is cut.
 */
#include "app/step_failure_text.h"

#include <cstdio>

#include "link/driver_link.h"
#include "protocol/command_set.h"

namespace {

// " (code page 3, chunk 5)", " (storage page 9)", " (storage pages 0 to 63)" or nothing, as the
// command set says of the request.
void FormatPlace(const StepFailure& f, char* place, size_t size) {
  place[0] = 0;
  const CommandRow* row = FindCommand(f.request);
  // No place is shown when the record holds kNoPlace or the request is not in the command table.
  if (f.page == kNoPlace || row == nullptr) return;
  switch (row->place) {
    case RequestPlace::kStoragePages:
      if (f.pageCount > 1) {
        // A range ends at page + pageCount - 1, computed unsigned: page 3 with pageCount 4 gives "
        // (storage pages 3 to 6)".
        std::snprintf(place, size, " (storage pages %d to %u)", static_cast<int>(f.page),
                      static_cast<unsigned>(f.page) + f.pageCount - 1);
      } else {
        std::snprintf(place, size, " (storage page %d)", static_cast<int>(f.page));
      }
      return;
    case RequestPlace::kCodeChunk:
      std::snprintf(place, size, " (code page %d, chunk %d)", static_cast<int>(f.page),
                    static_cast<int>(f.chunk));
      return;
    case RequestPlace::kCodePage:
      std::snprintf(place, size, " (code page %d)", static_cast<int>(f.page));
      return;
    case RequestPlace::kNone:
      return;
  }
}

// What the recovery is: a recorder that went away must come back first; any other can be updated
// again at once, and must not be unplugged before (a storage boot loader may be half written).
const char* AdviceFor(const StepFailure& f) {
  // Several recorders are checked both as the failure's kind and as a request's driver cause,
  // since either can carry it.
  if (f.kind == FailureKind::kSeveralRecorders || f.cause == DriverResult::kSeveralRecorders) {
    return "Disconnect all but the one to update and run the updater again.";
  }
  // A request counts as gone when its cause is kGone or when goneLater is set; a restart that
  // never came back counts as gone too.
  const bool gone =
      (f.kind == FailureKind::kRequest && (f.cause == DriverResult::kGone || f.goneLater)) ||
      f.kind == FailureKind::kRestartNotBack;
  return gone ? "Plug the recorder in again and run the updater again."
              : "Keep the recorder plugged in and run the updater again.";
}

}  // namespace

void DescribeStepFailure(const StepFailure& f, char* what, size_t size) {
  // Both restart messages give the limit in whole seconds, with any remainder of
  // kRestartPhaseLimitMs dropped.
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
    case FailureKind::kCopyNotKept:
      fixed = "a copy of storage block 0 could not be kept on this computer";
      break;
    case FailureKind::kNone:
      break;
  }
  // kNone leaves fixed empty, so what becomes the empty text that the header promises when nothing
  // was kept.
  std::snprintf(what, size, "%s", fixed);
}

const char* DescribeDriverResult(DriverResult result) {
  switch (result) {
    case DriverResult::kOk:
      return "succeeded";
    case DriverResult::kRefused:
      return "refused by the recorder";
    case DriverResult::kTimedOut:
      return "timed out";
    case DriverResult::kGone:
      return "the recorder is gone";
    case DriverResult::kAccessDenied:
      return "access to the recorder was denied";
    case DriverResult::kShort:
      return "transfer short";
    case DriverResult::kSeveralRecorders:
      return "more than one recorder is connected";
    case DriverResult::kNotBound:
      return "the recorder's driver is not installed";
    case DriverResult::kPlaceUnknown:
      return "where the recorder sits cannot be told";
    case DriverResult::kOther:
      break;
  }
  // kOther, and any value not listed in the switch, gets these generic words.
  return "an error on the USB bus";
}

size_t FormatStepFailure(const StepFailure& f, const char* programName, char* text, size_t size) {
  // With no room even for the terminator, nothing is written at all.
  if (size == 0) return 0;
  text[0] = 0;
  // Returning 0 with empty text is what makes ShowStepFailure print nothing.
  if (f.kind == FailureKind::kNone) return 0;
  char what[160];
  DescribeStepFailure(f, what, sizeof(what));
  const int length = std::snprintf(text, size, "%s: %s. %s\n", programName, what, AdviceFor(f));
  if (length < 0) return 0;
  // snprintf reports the uncut length, e.g. 300 for a 256-byte buffer, so 255 is returned, the
  // bytes actually in text.
  return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}
