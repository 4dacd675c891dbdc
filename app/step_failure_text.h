// The words of a failed step: what the record a step kept says to the user, and what to do next.
// The protocol keeps the causes; only the program that talks to the user turns them into lines.
#pragma once

#include <cstddef>

#include "link/driver_steps.h"
#include "protocol/step_failure.h"

// The cause in a few words, for a line on standard error: "refused by the recorder".
const char* DescribeDriverResult(DriverResult result);

// The line for standard error: the program's name, what failed and why, then what to do, ending
// with a line feed. Empty when nothing was kept. Returns the length written (cut to size - 1).
size_t FormatStepFailure(const StepFailure& failure, const char* programName, char* text,
                         size_t size);

// What failed and why, without the program's name and the advice: "WriteCodeMemory (code page 12,
// chunk 3) failed: refused by the recorder". Empty when nothing was kept.
void DescribeStepFailure(const StepFailure& failure, char* what, size_t size);
