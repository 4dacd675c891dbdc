#include "app/dialogue.h"

#include "app/console.h"
#include "app/session.h"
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

// "Failed" completes the step's line; standard error says why and what to do.
void ShowFailed(const StepFailure& failure) {
  Print("Failed\n");
  ShowStepFailure(failure);
}

// Completes the step's line with its outcome; the step shows it before it lets a held request to
// end the program through.
void ShowOutcome(bool ok, const StepFailure& failure) {
  if (ok) {
    Print("OK\n");
  } else {
    ShowFailed(failure);
  }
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
    if (!ReplaceBootLoader(images, current, ShowOutcome)) return EndAfterKey();
    // The wait belongs to the firmware's step: a recorder that did not come back fails it.
    StepFailure failure = kNoStepFailure;
    if (!AwaitNewBootLoader(&failure)) {
      // The recorder never took up its new boot loader: the firmware, which needs it, is not
      // written.
      Print("Replacing firmware...");
      ShowFailed(failure);
      return EndAfterKey();
    }
  }

  Print("Replacing firmware...");
  // Not examined: either way the run ends after the last prompt.
  (void)ReplaceFirmware(images, identity, ShowOutcome);
  return EndAfterKey();
}

int RunUpdater() {
  // The run's own services: the host's, with the run's notice of a long restart wait. The host's
  // table is put back at the end, so that nothing of this run is left for the next one.
  const HostServices& host = Host();
  HostServices run = host;
  run.restartWaitIsLong = TellRestartIsLong;
  SetHostServices(&run);
  SessionStart start = StartSession();
  const int code =
      start.identified ? RunUpdateDialogue(start.programPath, &start.identity) : start.exitCode;
  SetHostServices(&host);
  return code;
}
