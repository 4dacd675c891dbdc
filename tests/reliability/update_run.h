// One whole run of the updater in-process, against the simulated recorder, with the sample
// images and a scripted console; every piece of the program's global state is set up afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/recorder.h"
#include "tests/support/sim_fixture.h"

// The three boot-loader paths of a whole update, by the recorder's boot-loader version.
enum class UpdatePath { kStorage, kCodeMemory, kFirmwareOnly };

const char* PathName(UpdatePath path);
uint16_t BootLoaderVersionFor(UpdatePath path);

// What a run in-process left: its exit code, its console output and errors, and its fake time.
struct InProcessRun {
  int exitCode;
  std::string output;
  std::string errors;
  uint64_t simulatedMs;  // time that passed on the fake clock
};

// A recorder as the sample images expect it: firmware 1.3, serial ABCDE12345, the given path.
void PrepareRecorder(SimRecorder* recorder, UpdatePath path);

// Runs the program once with keys typed ahead (characters); every further key read gets Esc. With
// data, the program's data folder starts as data holds it and is left there at the end, so that a
// rerun finds what the run before it kept; without, the run has an empty folder of its own.
InProcessRun RunOnce(SimRecorder* recorder, const std::string& keys,
                     const ImageSet& images = SampleImages(), FakeDataFolder* data = nullptr);
// Where the sample run keeps its copy of block 0 (the fake clock's second), as the user is told.
std::string CopyPathOfTheRun(int sequence = 1);

// The recorder's serial-number field as text, its boot-loader and firmware versions.
std::string SerialOf(const SimRecorder& recorder);
