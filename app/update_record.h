// The record of every update: for each run that sets out to change the recorder, one line of JSON
// added to journal.jsonl in the program's data folder. It says when, which program, which
// recorder (its serial number's own bytes), its versions before, each step's outcome and reason,
// the versions after where they are known, and the copy of storage block 0 kept on the way. The
// line is added once the run's last step has shown its outcome, or right before a request ends
// the program first. A record that cannot be added is said once on standard error; the update
// goes on.
#pragma once

#include <cstddef>

#include "protocol/command_set.h"
#include "update/boot_loader.h"
#include "update/step_report.h"

enum class RecordedStep : uint8_t { kBootLoader, kFirmware };

// The run's record from here on: called right before its first step.
void BeginUpdateRecord(const RecorderIdentity& identity, VersionWord offeredFirmware,
                       VersionWord requiredBootLoader);
// The step that starts now; method only for the boot loader.
void RecordStepStart(RecordedStep step, BootLoaderMethod method = BootLoaderMethod::kStorage);
void RecordStepOutcome(bool ok, const StepReport& report);
// Forgets any record: a run starts without one.
void ClearUpdateRecord();
// Adds the line, once; later calls, and calls without a record begun, do nothing.
void FinishUpdateRecord();

// The line as it stands, for the tests: length bytes of text, its line feed included.
size_t FormatUpdateRecord(char* line, size_t size);

// The words of a step's reason, as the line and standard error give them: the folder and the
// system's reason for a copy that could not be kept, the step's first failure otherwise.
void DescribeStepReason(const StepReport& report, char* text, size_t size);
// Path of a file in the data folder, as the user is told it.
void DataFilePath(const char* name, char* path, size_t size);
