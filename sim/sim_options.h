// vkupdate-sim's options: the command line read into a record of typed values, each value checked
// as it is read, then the model set up from the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/recorder.h"
#include "sim/sim_option_values.h"

struct SimOptions {
  // The recorder
  SimVersion bootLoader = {true, kSimFactoryBootLoaderVersion};
  SimVersion firmware = {true, kSimFactoryFirmwareVersion};
  std::string serial = kSimFactorySerial;
  // The bus
  int slot = 0;
  std::vector<int> otherDevices;
  unsigned restartAbsentPolls = kSimRestartAbsentPolls;
  // A second recorder; slot -1: none. Arrival 0: there from the start.
  int secondSlot = -1;
  uint32_t secondArrivesAfter = 0;
  SimVersion secondBootLoader = {true, kSimSecondBootLoaderVersion};
  SimVersion secondFirmware = {true, kSimSecondFirmwareVersion};
  std::string secondSerial = kSimSecondSerial;
  // How the recorder behaves; 0 and an empty reply: as a recorder does unless told otherwise.
  SimArrival arrival = {false, false, 0};
  std::vector<SimFailRule> fails;
  uint32_t restartLingerPolls = 0;
  uint32_t exchangeMs = 0;
  uint32_t noRestart = 0;  // the N-th restart does not happen; 0: every one does
  unsigned eraseStatus = 0;
  SimReplyBytes erasePageReply = {};
  SimReplyBytes loadDoneReply = {};
  SimReplyBytes postUpdateReply = {};
  // The program's files; empty: none
  std::string stateFile;
  std::string imagesDir;
  std::string reportFile;
  std::string dataDir;
};

// Parses the command line; on error returns false with a message in error. exitEarly is set when
// the run should end with exitCode at once (help was shown).
bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode);
// Sets a reset recorder up from the options and gives the model the program's images (from
// --images, or the program's own); false with a message when the options do not fit together
// (another device or a second recorder on a slot that is taken) or the image folder is not there.
bool ConfigureSimRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error);
