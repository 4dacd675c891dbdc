// vkupdate on Windows: the updater over the EZ-USB general-purpose driver.
#include "app/dialogue.h"
#include "link/ezusb_steps.h"
#include "platform/windows/windows_host.h"

int main() {
  SetHostServices(&WindowsHostServices());
  // Where a copy of what only the recorder held is kept, and the record of updates.
  static char dataFolder[32768 * 3];
  if (WindowsDefaultDataFolder(dataFolder, sizeof(dataFolder)))
    UseWindowsDataFolder(dataFolder, true);
  SetDriverSteps(&EzUsbDriverSteps());
  // The waits sleep until a key or a change of the USB devices, instead of testing every 1 ms.
  StartWindowsDeviceWatch();
  // Where the system reports every change, a search reads each descriptor again only after one.
  if (WindowsReportsDeviceChanges()) SetEzUsbChangeCount(WindowsDeviceChangeCount);
  StartWindowsHost("vkupdate");
  const int code = RunUpdater();
  FinishWindowsHost();
  return code;
}
