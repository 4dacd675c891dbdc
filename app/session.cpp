#include "app/session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/console.h"
#include "app/exit_codes.h"
#include "link/driver_link.h"
#include "link/records.h"
#include "platform/host_services.h"
#include "protocol/command_set.h"
#include "protocol/step_failure.h"

namespace {

// What the run has told about a recorder that is there but cannot be reached: each hint once.
struct AbsenceHints {
  bool accessDeniedShown;
  bool notBoundShown;
  bool notBoundSeen;  // since notBoundSince, every presence test found the driver without a name
  uint64_t notBoundSince;
  // The driver's answer to why no name holds the recorder, asked at most every
  // kAbsenceAskEveryMs: the system's list of devices costs more than a presence test.
  bool absenceAsked;
  uint64_t absenceAskedAt;
  DriverResult absence;
};

// Why a presence test that found no name holding the recorder found none.
DriverResult WhyAbsent(AbsenceHints* hints, DriverResult notFound) {
  if (notFound != DriverResult::kGone || hints->notBoundShown) return notFound;
  const uint64_t now = Host().nowMs();
  if (!hints->absenceAsked || now - hints->absenceAskedAt >= kAbsenceAskEveryMs) {
    hints->absenceAsked = true;
    hints->absenceAskedAt = now;
    hints->absence = ExplainAbsence(notFound);
  }
  return hints->absence;
}

// The driver's words, as one line on standard error that begins with the program's name.
void ShowHint(DriverResult why, bool* shown) {
  const char* hint = HintFor(why);
  if (*shown || hint == nullptr) return;
  *shown = true;
  char line[1024];
  const int length = std::snprintf(line, sizeof(line), "%s: %s", ProgramName(), hint);
  if (length <= 0) return;
  Host().writeError(line, std::min(static_cast<size_t>(length), sizeof(line) - 1));
}

// A presence test that counts the recorders; a recorder that may not be opened, or that the system
// lists while its driver has no name for it, is reported once a run, with what to do.
int RecordersConnected(AbsenceHints* hints, RecorderPlace* place = nullptr) {
  DriverResult notFound = DriverResult::kGone;
  const int recorders = CountRecorders(&notFound, place);
  const DriverResult why = recorders == 0 ? WhyAbsent(hints, notFound) : DriverResult::kOk;
  if (why == DriverResult::kAccessDenied) ShowHint(why, &hints->accessDeniedShown);
  if (why != DriverResult::kNotBound) {
    hints->notBoundSeen = false;
  } else if (!hints->notBoundSeen) {
    hints->notBoundSeen = true;
    hints->notBoundSince = Host().nowMs();
  } else if (Host().nowMs() - hints->notBoundSince >= kNotBoundHintAfterMs) {
    ShowHint(why, &hints->notBoundShown);
  }
  return recorders;
}

SessionStart EndWith(int exitCode) {
  SessionStart result = {};
  result.identified = false;
  result.exitCode = exitCode;
  return result;
}

// Ends once a recorder is connected (or more than one), or at Esc.
void WaitForConnection(AbsenceHints* hints) {
  if (RecordersConnected(hints) > 0) return;
  Print("Device is not connected.\nConnect device to continue or press Esc to exit.\n");
  for (;;) {
    if (RecordersConnected(hints) > 0) return;
    if (KeyAvailable() && ReadKey() == kKeyEsc) return;
    WaitForChange(true);
  }
}

// Fills serialNumber (a text of at most 20 characters) and serialBytesAsRead (the 21 bytes as the
// recorder gave them).
void ReadSerialNumber(VersionWord firmwareVersion, SerialNumber* serialNumber,
                      SerialNumber* serialBytesAsRead) {
  std::memset(serialNumber->bytes, 0, sizeof(serialNumber->bytes));
  if (firmwareVersion != 0) {
    Print("Current firmware version: %u.%u\n", MajorOf(firmwareVersion), MinorOf(firmwareVersion));
    // Not examined: a failed read leaves the cleared field, which is never written back.
    (void)GetSerialNumber(serialNumber);
  } else {
    Print("Current firmware version: unavailable.\n");
    // Cleared first: a failed or short reply must not show undefined bytes as a serial number.
    uint8_t reply[kCodeMemoryReplySize] = {};
    (void)ReadCodeMemory(kSerialCodeAddress, reply);  // not examined, as the read above
    std::memcpy(serialNumber->bytes, reply + kSerialOffsetInCodeReply, kSerialNumberSize);
  }
  *serialBytesAsRead = *serialNumber;
  serialNumber->bytes[kSerialNumberSize - 1] = 0;
}

void TellSeveralRecorders(int recorders) {
  char line[160];
  const int length = std::snprintf(line, sizeof(line),
                                   "%s: %d recorders are connected. Disconnect all but the one to "
                                   "update and run the updater again.\n",
                                   ProgramName(), recorders);
  if (length > 0) Host().writeError(line, static_cast<size_t>(length));
}

// The user reads why the run ends before it ends.
SessionStart EndAfterAnyKey(int exitCode) {
  Print("Press any key to exit.\n");
  ReadKey();
  return EndWith(exitCode);
}

// Asks the one recorder connected which versions it runs and which it is, and shows the answers.
// False when it has no boot loader (told to the user): no firmware can be loaded then.
bool IdentifyRecorder(RecorderIdentity* identity) {
  identity->firmwareVersion = QueryFirmwareVersion();
  // A recorder without firmware refuses the firmware query: only the boot loader's counts.
  StepFailure failure = kNoStepFailure;
  identity->bootLoaderVersion = QueryBootLoaderVersion(&failure);
  if (identity->bootLoaderVersion == 0) {
    NoteFailure(&failure, FailureKind::kNoBootLoader);
    Print("Boot Loader not found. Firmware loading is not possible.\n");
    ShowStepFailure(failure);
    return false;
  }
  Print("Current Boot Loader version: %u.%u\n", MajorOf(identity->bootLoaderVersion),
        MinorOf(identity->bootLoaderVersion));
  ReadSerialNumber(identity->firmwareVersion, &identity->serialNumber,
                   &identity->serialBytesAsRead);
  // A recorder chooses these bytes: its control bytes never reach the terminal.
  char shownSerial[kSerialNumberSize + 1];
  ShowableDeviceText(identity->serialNumber.bytes, kSerialNumberSize, shownSerial);
  Print("Serial number: %s\n", shownSerial);
  return true;
}

}  // namespace

SessionStart StartSession(RecorderPlace* keptPlace) {
  // Asked before anything is printed: the path is the program's as it was started.
  char programPath[kProgramPathSize];
  if (!Host().getProgramPath(programPath, sizeof(programPath))) programPath[0] = 0;
  programPath[sizeof(programPath) - 1] = 0;

  Print("Vorla Kesh Firmware Updater version " VKUPDATE_VERSION "\n\n");
  if (Host().createGuard(kGuardName) == GuardResult::kAlreadyExists) {
    Print("Close all other digital recorder applications and try again.\n");
    return EndAfterAnyKey(kExitGuardRefused);
  }

  AbsenceHints hints = {false, false, false, 0, false, 0, DriverResult::kGone};
  *keptPlace = {false, {}};
  WaitForConnection(&hints);
  // The recorder found here is the one that the first request reaches: where it sits is kept.
  RecorderPlace place = {false, {}};
  const int recorders = RecordersConnected(&hints, &place);
  if (recorders == 0) return EndWith(kExitDone);
  Print("Device is connected.\n");
  if (recorders > 1) {
    // Which one the user means cannot be told: none of them is asked anything.
    TellSeveralRecorders(recorders);
    return EndAfterAnyKey(kExitDone);
  }

  SessionStart result = {};
  result.identified = true;
  std::memcpy(result.programPath, programPath, sizeof(result.programPath));
  result.place = place;
  *keptPlace = place;
  // A recorder swapped in during a restart cannot be told from this one: said once a run.
  bool placeUnknownShown = false;
  if (!place.known) ShowHint(DriverResult::kPlaceUnknown, &placeUnknownShown);
  if (!IdentifyRecorder(&result.identity)) return EndAfterAnyKey(kExitDone);
  return result;
}
