// vkupdate on Linux: the updater with the libusb driver steps.
#include "app/dialogue.h"
#include "link/driver_link.h"
#include "link/libusb_steps.h"
#include "platform/linux/linux_host.h"

int main() {
  StartLinuxProcess();  // before libusb opens its descriptors
  SetHostServices(&LinuxHostServices());
  if (!StartLibusbSteps(kVendorId, kProductId)) {
    static const char kNoUsb[] = "vkupdate: USB access is unavailable on this system.\n";
    Host().writeError(kNoUsb, sizeof(kNoUsb) - 1);
  }
  SetDriverSteps(&LibusbDriverSteps());
  StartLinuxHost("vkupdate");
  const int code = RunUpdater();
  RestoreLinuxTerminal();
  StopLibusbSteps();
  return code;
}
