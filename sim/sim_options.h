// vkupdate-sim's options: the command line read into SimOptions, then applied to the model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/recorder.h"

struct SimOptions {
  std::string bootLoader = "1.0";
  std::string firmware = "1.3";
  std::string serial = kSimFactorySerial;
  int slot = 0;
  std::vector<int> otherDevices;
  std::string plugAfterMs;
  std::vector<std::string> fails;
  std::string stateFile;
  std::string imagesDir;
  std::string reportFile;
  unsigned restartAbsentPolls = kSimRestartAbsentOpens;
  // Empty: the recorder's default.
  std::string restartLingerPolls;
  std::string exchangeMs;
  std::string noRestart;
  std::string eraseStatus;
  std::string erasePageReply;
  std::string loadDoneReply;
  std::string postUpdateReply;
  // A second recorder on the bus; slot -1: none. Empty arrival: there from the start.
  int secondSlot = -1;
  std::string secondBootLoader = "2.1";
  std::string secondFirmware = "1.3";
  std::string secondSerial = kSimSecondSerial;
  std::string secondArrivesAfter;
};

// Parses the command line; on error returns false with a message in error. exitEarly is set when
// the run should end with exitCode at once (help was shown).
bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode);
// Applies the options to a reset recorder and gives the model the program's images (from
// --images, or the program's own); false with a message on a bad value.
bool ConfigureSimRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error);
// Parses "MAJOR.MINOR" (decimal parts 0 to 255) or "none".
bool ParseVersionOption(const std::string& text, bool* present, uint16_t* version);
