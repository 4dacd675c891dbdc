// vkupdate-sim's report: the recorder as the run left it and every exchange, as JSON.
#pragma once

#include <string>

#include "sim/recorder.h"

// The report as JSON text; never throws (an empty text when it cannot be built).
std::string SimReportJson(const SimRecorder& recorder);
// Writes the report like the state file (temporary file, flush, rename); false with a message
// when it could not be written whole.
bool WriteSimReport(const std::string& path, const SimRecorder& recorder, std::string* error);
