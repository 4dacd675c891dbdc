// The simulated recorder's program: options that configure the recorder, its state file and the
// report of every exchange.
#pragma once

#include <string>
#include <vector>

#include "platform/host_services.h"
#include "sim/recorder.h"

struct SimOptions {
  std::string bootLoader = "1.0";
  std::string firmware = "1.3";
  std::string serial = "ABCDE12345";
  int slot = 0;
  std::vector<int> otherDevices;
  std::string plugAfterMs;
  std::vector<std::string> fails;
  std::string stateFile;
  std::string imagesDir;
  std::string reportFile;
  unsigned restartAbsentPolls = 3;
};

// Parses the command line; on error returns false with a message in error. exitEarly is set when
// the run should end with exitCode at once (help was shown).
bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode);
// Applies the options to a reset recorder; false with a message on a bad value.
bool ConfigureSimRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error);
// Parses "MAJOR.MINOR" (decimal parts 0 to 255) or "none".
bool ParseVersionOption(const std::string& text, bool* present, uint16_t* version);

bool LoadSimState(const std::string& path, SimRecorder* recorder, std::string* error);
bool SaveSimState(const std::string& path, const SimRecorder& recorder);
std::string SimReportJson(const SimRecorder& recorder);

// Reads image files NAME from a folder, standing in for the program's own resources.
void SetSimImagesDir(const std::string& dir);
ResourceResult ReadImageFromDir(const char* programPath, const char* name, uint8_t* image,
                                size_t size);
