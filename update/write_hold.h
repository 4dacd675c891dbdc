// The write hold: requests to end the program (signals on Linux; Ctrl+C, Ctrl+Break, a closed
// console, a logoff or a shutdown on Windows) wait while a step writes the recorder, so that a
// write is never cut off half way. A step takes it right before its first change to the recorder
// and gives it back once its outcome is on the console.
#pragma once

#include "update/step_report.h"

// Held for as long as it lives; the only way the update steps reach the hold, so that nothing
// gives back a hold that was not taken. Either end may not return: a request kept from before
// ends the program when the hold is taken, before the recorder is touched; one that came in
// meanwhile ends it when the hold is given back.
class WriteHold {
 public:
  WriteHold();
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
};

// Shows a step's outcome on the console: "OK", or "Failed" and why (the step's first failure),
// and what became of the recorder's own data. The dialogue's, called by the step while it still
// holds the write.
using ShowStepOutcome = void (*)(bool ok, const StepReport& report);
