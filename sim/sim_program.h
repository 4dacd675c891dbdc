// The simulated recorder's program: options that configure the recorder, its state file and the
// report of every exchange.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/host_services.h"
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

// Largest state file that is read; one holds about a megabyte.
inline constexpr size_t kMaxStateFileSize = 2 * 1024 * 1024;
// Largest image file taken from --images: an image is exactly this long.
inline constexpr size_t kMaxImageFileSize = kImageSize;

// Parses the command line; on error returns false with a message in error. exitEarly is set when
// the run should end with exitCode at once (help was shown).
bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode);
// Applies the options to a reset recorder and gives the model the program's images (from
// --images, or the program's own); false with a message on a bad value.
bool ConfigureSimRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error);
// Parses "MAJOR.MINOR" (decimal parts 0 to 255) or "none".
bool ParseVersionOption(const std::string& text, bool* present, uint16_t* version);

// Reads the recorder from a state file. A file that does not exist is no state yet (true, the
// recorder unchanged); any other failure to read it, a file that is not a regular one, larger
// than kMaxStateFileSize, or holding a value out of its field's range, is an error (false, with
// a message), and the file is left as it is.
bool LoadSimState(const std::string& path, SimRecorder* recorder, std::string* error);
// Writes the state to a temporary file beside path, flushes it to the disk and renames it over
// path, so that an old state is never lost half-written.
bool SaveSimState(const std::string& path, const SimRecorder& recorder,
                  std::string* error = nullptr);
// The report as JSON text; never throws (an empty text when it cannot be built).
std::string SimReportJson(const SimRecorder& recorder);
// Writes the report like the state file (temporary file, flush, rename); false with a message
// when it could not be written whole.
bool WriteSimReport(const std::string& path, const SimRecorder& recorder, std::string* error);

// Reads image files NAME from a folder, standing in for the program's own resources. Only a
// regular file of at most 16384 bytes is read.
void SetSimImagesDir(const std::string& dir);
ResourceResult ReadImageFromDir(const char* programPath, const char* name, uint8_t* image,
                                size_t size);
