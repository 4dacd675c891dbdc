// A step that writes the recorder holds requests to end the program (Ctrl+C, SIGTERM and the
// like) from its first change to the recorder until its outcome is on the console, so that a write
// is never cut off half way. The update steps take the hold and give it back themselves.
#pragma once

#include "protocol/step_failure.h"

// Shows a step's outcome on the console: "OK", or "Failed" and why (the step's first failure).
// The dialogue's, called by the step before it gives the hold back.
using ShowStepOutcome = void (*)(bool ok, const StepFailure& failure);

// Right before the step's first change to the recorder. A request kept from before ends the
// program here, before the recorder is touched.
void BeginWriteStepHold();
// Once the step's outcome is shown. A request that came in meanwhile ends the program here.
void EndWriteStepHold();
