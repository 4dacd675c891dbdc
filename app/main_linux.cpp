// vkupdate on Linux: the updater with the libusb driver steps.
#include <cstring>
#include <string>

#include "app/dialogue.h"
#include "app/exit_codes.h"
#include "link/driver_link.h"
#include "link/libusb_steps.h"
#include "platform/linux/linux_host.h"

namespace {

const char kHelp[] =
    "Usage: vkupdate [--help | --version]\n"
    "Updates the firmware of a Vorla Kesh USB voice recorder. Without options it waits for the\n"
    "recorder, shows its versions and serial number and, after two confirmations, writes the\n"
    "firmware that it carries.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the program's version and exit\n"
    "\n"
    "Exit status: 0 at every end of a run but these: 1 another recorder application is running,\n"
    "2 a bad argument, 3 the program's own update images cannot be read. See vkupdate(1).\n";

const char kVersion[] = "vkupdate " VKUPDATE_VERSION "\n";

// Handles the options before anything else is touched: no guard, no USB, no terminal mode.
// Returns the exit code when the command line ends the program, -1 when the updater runs.
int HandleArguments(int argc, char** argv) {
  const char* text = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      if (text == nullptr) text = kHelp;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      if (text == nullptr) text = kVersion;
    } else {
      const std::string line = std::string("vkupdate: unrecognized argument '") + argv[i] +
                               "'; try 'vkupdate --help'.\n";
      LinuxWriteError(line.data(), line.size());
      return kExitBadArgument;
    }
  }
  if (text == nullptr) return -1;
  LinuxWriteOutput(text, std::strlen(text));
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  StartLinuxProcess();  // before libusb opens its descriptors
  const int argumentsEnd = HandleArguments(argc, argv);
  if (argumentsEnd >= 0) return argumentsEnd;
  SetHostServices(&LinuxHostServices());
  // Where a copy of what only the recorder held is kept, and the record of updates.
  char dataFolder[4096];
  if (LinuxDefaultDataFolder(dataFolder, sizeof(dataFolder)))
    UseLinuxDataFolder(dataFolder, DataFolderMaking::kWithParents);
  if (!StartLibusbSteps(kVendorId, kProductId)) {
    static const char kNoUsb[] = "vkupdate: USB access is unavailable on this system.\n";
    Host().writeError(kNoUsb, sizeof(kNoUsb) - 1);
  }
  SetDriverSteps(&LibusbDriverSteps());
  // The waits sleep until a key or a change of the USB devices, instead of testing every 1 ms.
  static LinuxDeviceWatch watch;
  watch = {LibusbWatchDescriptors, LibusbTakeEvents,
           LibusbReportsDeviceChanges() ? kLibusbHotplugWakeMs : kLibusbFallbackWakeMs};
  SetLinuxDeviceWatch(&watch);
  StartLinuxHost("vkupdate");
  const int code = RunUpdater();
  RestoreLinuxTerminal();
  StopLibusbSteps();
  return code;
}
