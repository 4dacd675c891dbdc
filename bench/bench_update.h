// A whole update on the simulated recorder, for each of the three ways the updater can go.
#pragma once

#include <cstdint>

#include "sim/recorder.h"
#include "update/images.h"

enum class UpdatePath : uint8_t { kStorage, kCodeMemory, kFirmwareOnly };

inline constexpr int kUpdatePathCount = 3;

struct UpdatePathInfo {
  UpdatePath path;
  const char* name;            // short name used in benchmark names and tables
  uint16_t bootLoaderVersion;  // the recorder's boot loader before the run
  const char* description;
};

const UpdatePathInfo& PathInfo(int index);

// Resets the recorder to firmware 1.3, serial ABCDE12345 and the path's boot loader at slot 0,
// and scripts the keys Y, L, Y and one more for the closing prompt.
void PrepareUpdate(SimRecorder* recorder, const UpdatePathInfo& info);
// Runs the updater (RunUpdater) against the active simulated recorder; returns its exit code.
int RunWholeUpdate();
// The program's own firmware image and its versions, read once through the host services as the
// updater reads them; null when it cannot be read.
const UpdateImages* ProgramUpdateImages();
// True when the run ended with the offered firmware and the required boot loader in the recorder.
bool UpdateSucceeded(const SimRecorder& recorder, int exitCode);
