#include "app/dialogue.h"

#include "app/console.h"
#include "app/session.h"
#include "app/update_record.h"
#include "link/driver_link.h"
#include "platform/host_services.h"
#include "protocol/command_set.h"
#include "protocol/step_failure.h"
#include "update/boot_loader.h"
#include "update/firmware.h"
#include "update/images.h"

namespace {

bool IsYes(uint16_t key) {
  return key == 'y' || key == 'Y';
}
bool IsLoad(uint16_t key) {
  return key == 'l' || key == 'L';
}

int EndAfterKey() {
  Print("Press any key to exit.\n");
  ReadKey();
  return kExitDone;
}

// Why the copy of block 0 could not be kept, and that nothing has changed.
void TellCopyNotKept(const StepReport& report) {
  char reason[768];
  DescribeStepReason(report, reason, sizeof(reason));
  Tell(
      "%s: %s. Nothing on the recorder has changed; make room there, or let the program write "
      "there, and run the updater again.\n",
      ProgramName(), reason);
}

// "Failed" completes the step's line; standard error says why and what to do.
void ShowFailed(const StepReport& report) {
  Print("Failed\n");
  if (report.failure.kind == FailureKind::kCopyNotKept) {
    TellCopyNotKept(report);
  } else {
    ShowStepFailure(report.failure);
  }
}

// What became of page 0 of storage block 0, the recorder's own data, when it did not simply go
// back as it was read.
void TellAboutPageZero(bool ok, const BlockCopyNote& note) {
  char copy[1200];
  if (note.pageZero == PageZeroOutcome::kRestored) {
    DataFilePath(note.restoredFrom, copy, sizeof(copy));
    Tell(
        "%s: page 0 of storage block 0 (the recorder's own data) was found erased; it was written "
        "back from %s, kept by an earlier run.\n",
        ProgramName(), copy);
  }
  if (note.pageZero != PageZeroOutcome::kNotWritten) return;
  DataFilePath(note.copyName, copy, sizeof(copy));
  if (ok) {
    // The new boot loader is confirmed: the recorder is not written this way again.
    Tell(
        "%s: page 0 of storage block 0 (the recorder's own data) could not be written back; a "
        "copy of the block as it was is in %s. Keep that file: the recorder's new boot loader is "
        "not written this way again, so only the recorder's service can put the page back.\n",
        ProgramName(), copy);
  } else {
    Tell(
        "%s: page 0 of storage block 0 (the recorder's own data) could not be written back; a "
        "copy of the block as it was is in %s. Keep that file: the next run of the updater "
        "writes page 0 back from it.\n",
        ProgramName(), copy);
  }
}

// Completes the step's line with its outcome; the step shows it before it lets a held request to
// end the program through. The run's record takes it, and is added once nothing more will follow.
void ShowOutcome(bool ok, const StepReport& report) {
  if (ok) {
    Print("OK\n");
  } else {
    ShowFailed(report);
  }
  TellAboutPageZero(ok, report.blockCopy);
  RecordStepOutcome(ok, report);
}

// The last step's outcome is shown: the run's record is added before the key that ends it.
int EndRecordedRun() {
  FinishUpdateRecord();
  return EndAfterKey();
}

}  // namespace

int RunUpdateDialogue(const char* programPath, RecorderIdentity* identity) {
  UpdateImages images;
  // All three images must be whole before anything is offered; nothing has been sent yet.
  if (!CheckImageResources(programPath, &images) || !LoadFirmwareImage(programPath, &images)) {
    return EndKeepingMessageOnScreen(kExitImagesUnreadable);
  }
  const VersionWord offered = images.offeredFirmwareVersion;
  const VersionWord required = images.requiredBootLoaderVersion;
  Print("Press 'Y' to load firmware version %u.%u or other key to exit.\n", MajorOf(offered),
        MinorOf(offered));
  if (!IsYes(ReadKey())) return kExitDone;
  Print("\r\nWARNING: Loading firmware will erase ALL data on this recorder.\r\n");
  Print("Press 'L' to confirm load or other key to exit.\n");
  if (!IsLoad(ReadKey())) return kExitDone;

  const VersionWord current = identity->bootLoaderVersion;
  if (required > current) {
    if (!LoadBootLoaderImage(programPath, current, &images)) {
      return EndKeepingMessageOnScreen(kExitImagesUnreadable);
    }
    Print("\nIt is necessary to upgrade Boot Loader before firmware loading.\n");
    Print("Press 'Y' to upgrade Boot Loader %u.%u to version %u.%u or other key to exit.\n",
          MajorOf(current), MinorOf(current), MajorOf(required), MinorOf(required));
    if (!IsYes(ReadKey())) return kExitDone;
    Print("Replacing Boot Loader...");
    BeginUpdateRecord(*identity, offered, required);
    RecordStepStart(RecordedStep::kBootLoader, BootLoaderMethodFor(current));
    StepReport report;
    if (!ReplaceBootLoader(images, *identity, ShowOutcome, &report)) return EndRecordedRun();
    // The wait belongs to the firmware's step: a recorder that did not come back fails it.
    RecordStepStart(RecordedStep::kFirmware);
    report = kNoStepReport;
    if (!AwaitNewBootLoader(&report.failure)) {
      // The recorder never took up its new boot loader: the firmware, which needs it, is not
      // written.
      Print("Replacing firmware...");
      ShowOutcome(false, report);
      return EndRecordedRun();
    }
  } else {
    BeginUpdateRecord(*identity, offered, required);
  }

  Print("Replacing firmware...");
  RecordStepStart(RecordedStep::kFirmware);
  StepReport report;
  // Not examined: either way the run ends after the last prompt.
  (void)ReplaceFirmware(images, identity, ShowOutcome, &report);
  return EndRecordedRun();
}

int RunUpdater() {
  // The run's own services: the host's, with the run's notice of a long restart wait and the end
  // of its record by a request. The host's table is put back at the end, so that nothing of this
  // run is left for the next one.
  const HostServices& host = Host();
  HostServices run = host;
  run.restartWaitIsLong = TellRestartIsLong;
  run.runEndsByRequest = FinishUpdateRecord;
  SetHostServices(&run);
  ClearUpdateRecord();
  // Where the recorder sits is the run's own: the session fills it in, the link reads it until the
  // run ends.
  RecorderPlace place = {false, {}};
  const RecorderPlaceLoan placeLent(&place);
  SessionStart start = StartSession(&place);
  const int code =
      start.identified ? RunUpdateDialogue(start.programPath, &start.identity) : start.exitCode;
  ClearUpdateRecord();
  SetHostServices(&host);
  return code;
}
