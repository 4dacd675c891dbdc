// The updater's fixed console messages, byte for byte as the program prints them (before any
// terminal translation), and the lines that carry numbers or text of the recorder. Every test that
// compares console output takes them from here.
#pragma once

#include <string>

inline const std::string kBanner = "Vorla Kesh Firmware Updater version 1.3\n\n";

// Another recorder application holds the single-instance guard; the run waits for a key and ends
// with exit code 1. kGuardTakenStart is what the first line begins with on a terminal too.
inline const std::string kGuardTakenStart = "Close all other digital recorder applications";
inline const std::string kGuardTaken = kGuardTakenStart + " and try again.\n";

inline const std::string kConnected = "Device is connected.\n";
inline const std::string kNotConnected =
    "Device is not connected.\nConnect device to continue or press Esc to exit.\n";
inline const std::string kNoBootLoader =
    "Boot Loader not found. Firmware loading is not possible.\n";
inline const std::string kPressAnyKey = "Press any key to exit.\n";
// Standard error at a start with more than one recorder connected, from the program named.
inline std::string SeveralRecorders(int count, const std::string& program = "vkupdate") {
  return program + ": " + std::to_string(count) +
         " recorders are connected. Disconnect all but the one to update and run the updater "
         "again.\n";
}

// The prompts. Those with numbers are built by FirmwarePrompt and BootLoaderPrompt below.
inline const std::string kPromptEnd = " or other key to exit.\n";
inline const std::string kFirmwarePromptStart = "Press 'Y' to load firmware version ";
inline const std::string kBootLoaderPromptStart = "Press 'Y' to upgrade Boot Loader ";
inline const std::string kWarning =
    "\r\nWARNING: Loading firmware will erase ALL data on this recorder.\r\n";
inline const std::string kLoadPrompt = "Press 'L' to confirm load" + kPromptEnd;
inline const std::string kUpgradeNeeded =
    "\nIt is necessary to upgrade Boot Loader before firmware loading.\n";

// The two replacement steps, each followed by its outcome.
inline const std::string kReplacingBootLoader = "Replacing Boot Loader...";
inline const std::string kReplacingFirmware = "Replacing firmware...";
inline const std::string kStepOk = "OK\n";
inline const std::string kStepFailed = "Failed\n";

// Versions are given as the console shows them ("1.0", "2.10").
inline std::string FirmwarePrompt(const std::string& version) {
  return kFirmwarePromptStart + version + kPromptEnd;
}
inline std::string BootLoaderPrompt(const std::string& from, const std::string& to) {
  return kBootLoaderPromptStart + from + " to version " + to + kPromptEnd;
}
// The offer of the firmware that the sample images carry, which every test run is made with.
inline const std::string kOffer = FirmwarePrompt("1.5");

// The identification lines.
inline std::string BootLoaderVersionLine(const std::string& version) {
  return "Current Boot Loader version: " + version + "\n";
}
// An empty version reads as unavailable.
inline std::string FirmwareVersionLine(const std::string& version) {
  return version.empty() ? "Current firmware version: unavailable.\n"
                         : "Current firmware version: " + version + "\n";
}
inline std::string SerialLine(const std::string& serial) {
  return "Serial number: " + serial + "\n";
}
// "Device is connected." and the three identification lines.
inline std::string Identification(const std::string& bootLoader, const std::string& firmware,
                                  const std::string& serial) {
  return kConnected + BootLoaderVersionLine(bootLoader) + FirmwareVersionLine(firmware) +
         SerialLine(serial);
}

// Standard error's texts: the advice that ends a reason line, and the notice of a long restart
// wait (without its count of seconds).
inline const std::string kRunAgain = "Keep the recorder plugged in and run the updater again.\n";
inline const std::string kPlugInAndRunAgain =
    "Plug the recorder in again and run the updater again.\n";
inline const std::string kRestartNoticeStart =
    "vkupdate: the recorder is restarting; keep it plugged in. Waiting at most ";

// Page 0 of storage block 0 (the recorder's own data) did not go back: the line names the copy
// of the block kept before the erase (its path as the program gives it). Its advice depends on
// whether the step ended OK (the new boot loader is confirmed, and the recorder is not written
// that way again) or not (the next run writes page 0 back from the copy).
inline std::string PageZeroNotWrittenLine(const std::string& program, const std::string& copyPath,
                                          bool stepOk) {
  return program +
         ": page 0 of storage block 0 (the recorder's own data) could not be written back; a "
         "copy of the block as it was is in " +
         copyPath + ". " +
         (stepOk ? "Keep that file: the recorder's new boot loader is not written this way "
                   "again, so only the recorder's service can put the page back.\n"
                 : "Keep that file: the next run of the updater writes page 0 back from it.\n");
}
// Page 0 was found erased and went back from a copy that an earlier run kept.
inline std::string PageZeroRestoredLine(const std::string& program, const std::string& copyPath) {
  return program +
         ": page 0 of storage block 0 (the recorder's own data) was found erased; it was written "
         "back from " +
         copyPath + ", kept by an earlier run.\n";
}

// The text as a terminal with default output processing shows it: every "\n" becomes "\r\n".
inline std::string OnTerminal(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}
