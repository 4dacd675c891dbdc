#include "app/session.h"

#include <cstring>

#include "app/console.h"
#include "link/driver_link.h"
#include "link/records.h"
#include "platform/host_services.h"
#include "protocol/command_set.h"
#include "update/run_data.h"

namespace {

SessionStart EndWith(int exitCode) {
  SessionStart result = {};
  result.identified = false;
  result.exitCode = exitCode;
  return result;
}

void WaitForConnection() {
  if (IsRecorderPresent()) return;
  Print("Device is not connected.\nConnect device to continue or press Esc to exit.\n");
  for (;;) {
    if (IsRecorderPresent()) return;
    if (KeyAvailable() && ReadKey() == kKeyEsc) return;
    Host().pauseMs(1);
  }
}

// Fills serialNumber (a text of at most 20 characters) and recorderSerial (the 21 bytes as the
// recorder gave them).
void ReadSerialNumber(VersionWord firmwareVersion, SerialNumber* serialNumber,
                      SerialNumber* recorderSerial) {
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
  *recorderSerial = *serialNumber;
  serialNumber->bytes[kSerialNumberSize - 1] = 0;
}

}  // namespace

SessionStart StartSession() {
  if (!Host().getProgramPath(programPath, sizeof(programPath))) programPath[0] = 0;
  programPath[sizeof(programPath) - 1] = 0;

  Print("Vorla Kesh Firmware Updater version 1.3\n\n");
  if (Host().createGuard(kGuardName) == GuardResult::kAlreadyExists) {
    Print("Close all other digital recorder applications and try again.\n");
    Print("Press any key to exit.\n");
    ReadKey();
    return EndWith(1);
  }
  SetDeviceIds(kVendorId, kProductId);

  WaitForConnection();
  if (!IsRecorderPresent()) return EndWith(0);
  Print("Device is connected.\n");

  SessionStart result = {};
  result.identified = true;
  RecorderIdentity& identity = result.identity;
  identity.firmwareVersion = QueryFirmwareVersion();
  identity.bootLoaderVersion = QueryBootLoaderVersion();
  if (identity.bootLoaderVersion == 0) {
    Print("Boot Loader not found. Firmware loading is not possible.\n");
    Print("Press any key to exit.\n");
    ReadKey();
    return EndWith(0);
  }
  Print("Current Boot Loader version: %u.%u\n", MajorOf(identity.bootLoaderVersion),
        MinorOf(identity.bootLoaderVersion));
  ReadSerialNumber(identity.firmwareVersion, &identity.serialNumber, &identity.recorderSerial);
  Print("Serial number: %s\n", reinterpret_cast<const char*>(identity.serialNumber.bytes));
  return result;
}
