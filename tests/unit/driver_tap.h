// A tap between the link and the simulated recorder, for the procedures' edge cases: it can alter
// what a read-back page brings and notes what happens around the restart requests.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/recorder.h"
#include "sim/sim_run.h"

struct DriverTap {
  uint32_t setUpFirstPage = 0;  // of the last storage read set-up
  uint32_t setUpPageCount = 0;
  int transfersSinceSetUp = 0;
  // A read-back of this single page has this byte flipped...
  int flipPage = -1;
  uint32_t flipOffset = 0;
  // ... or comes back with only 1000 bytes, its next transfer failing.
  int shortPage = -1;
  // The next this many storage write set-ups reach the recorder, but their answers are lost: the
  // updater is told that they timed out.
  int writeSetUpAnswersLost = 0;
  // Code memory as it stood at each restart request, and the opens since the last one.
  std::vector<std::vector<uint8_t>> codeAtRestart;
  uint64_t opensAtLastRestart = 0;
};

// Resets the tap and puts it between the link and the recorder, which stays the run's; returns it.
DriverTap& InstallDriverTap(SimRun* run, SimRecorder* recorder);
