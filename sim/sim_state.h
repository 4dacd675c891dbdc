// vkupdate-sim's state file: the recorder read strictly at start and written whole at the end, held
// by one run at a time.
#pragma once

#include <cstddef>
#include <string>

#include "platform/files.h"
#include "sim/recorder.h"

// Largest state file that is read; one holds about a megabyte.
inline constexpr size_t kMaxStateFileSize = size_t{2} * 1024 * 1024;

// Reads the recorder from a state file. A file that does not exist is no state yet (true, the
// recorder unchanged); any other failure to read it, a file that is not a regular one, larger
// than kMaxStateFileSize, or holding a value out of its field's range, is an error (false, with
// a message), and the file is left as it is.
bool LoadSimState(const std::string& path, SimRecorder* recorder, std::string* error);
// Writes the state to a temporary file beside path, flushes it to the disk and renames it over
// path, so that an old state is never lost half-written.
bool SaveSimState(const std::string& path, const SimRecorder& recorder,
                  std::string* error = nullptr);

struct SimStateHold {
  FileHold file;         // the state file, locked while the run holds it
  bool written = false;  // the run has written it
};

// Takes the state file for the run: its folder must exist and take a new file, and no other run
// may hold it. A state file that does not exist is made empty (an empty state file is no state
// yet). False with a message when the run cannot have it.
bool HoldSimState(const std::string& path, SimStateHold* hold, std::string* error);
// Lets it go at the end of the run; an empty file that the run made and never wrote is removed.
void ReleaseSimState(const std::string& path, SimStateHold* hold);
