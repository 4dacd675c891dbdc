#include "update/firmware.h"

#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"
#include "protocol/code_memory.h"
#include "protocol/step_failure.h"
#include "update/write_hold.h"

namespace {

bool WriteFirmware(const WriteHold& held, StepFailure* failure, const uint8_t* firmwareImage,
                   RecorderIdentity* identity, VersionWord offeredVersion) {
  // A recorder that did not restart still runs its firmware (or the boot loader that a previous
  // step left waiting for its restart): programming it would write over what runs.
  if (!EnterBootLoader(failure)) return false;
  if (!ProgramCodeMemory(failure, firmwareImage)) return false;
  if (!NoteRequest(failure, FirmwareLoadDone(), kFirmwareLoadDone)) return false;
  // From here the firmware is whole and acknowledged: nothing that follows can fail the step.
  // The restart is not examined, and a wait that gives up goes on: the last restart installs it.
  (void)RestartRecorder();
  (void)WaitForRestart();
  (void)PostUpdateRequest();
  UpdateSerialNumber(held, &identity->serialNumber, identity->serialBytesAsRead,
                     identity->firmwareVersion, offeredVersion);
  (void)RestartRecorder();  // the last request of the run; nothing waits for it
  return true;
}

}  // namespace

bool ReplaceFirmware(const UpdateImages& images, RecorderIdentity* identity,
                     ShowStepOutcome showOutcome, StepReport* report) {
  // The entry's erase is the first change to the recorder.
  const WriteHold hold;
  *report = kNoStepReport;
  const bool ok = WriteFirmware(hold, &report->failure, images.firmwareImage.bytes, identity,
                                images.offeredFirmwareVersion);
  showOutcome(ok, *report);
  return ok;
}

void UpdateSerialNumber(const WriteHold&, SerialNumber* serialNumber,
                        const SerialNumber& serialBytesAsRead, VersionWord currentVersion,
                        VersionWord offeredVersion) {
  uint8_t* field = serialNumber->bytes;
  const bool sameMajor = MajorOf(currentVersion) == MajorOf(offeredVersion);
  const bool marked =
      field[kSerialMarkerIndex] == kSerialMarkerW || field[kSerialMarkerIndex] == kSerialMarkerX;
  if (sameMajor && marked) return;
  // An empty field means the serial number was never read: sending it would wipe the recorder's.
  if (field[0] == 0) return;

  const SerialNumber before = *serialNumber;
  if (!marked) {
    uint8_t work[kSerialNumberSize + 1] = {};
    int from = 0;
    for (; from < kSerialMarkerIndex && field[from] != 0; ++from) work[from] = field[from];
    work[kSerialMarkerIndex] = kSerialMarkerW;
    // The field's bytes from index 5 up to and including its first zero byte.
    int to = kSerialMarkerIndex + 1;
    for (int i = kSerialMarkerIndex; i < kSerialNumberSize && to <= kSerialNumberSize; ++i) {
      work[to++] = field[i];
      if (field[i] == 0) break;
    }
    // Back into the field: the text up to and including its terminator, at most 21 bytes.
    for (int i = 0; i < kSerialNumberSize; ++i) {
      field[i] = work[i];
      if (work[i] == 0) break;
    }
  }
  // The text as it was: the recorder's own bytes go back, its 21st character included.
  const bool textKept = std::memcmp(before.bytes, field, kSerialNumberSize) == 0;
  (void)SetSerialNumber(textKept ? serialBytesAsRead : *serialNumber);  // not examined
}
