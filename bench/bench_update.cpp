/*
 * Runs one whole update on the simulated recorder for each benchmark iteration. PrepareUpdate
 * resets the recorder, sets the path's boot-loader version, rewires the static SimRun and scripts
 * the keys, and RunWholeUpdate then runs the updater. UpdateSucceeded compares the recorder's
 * versions with the program's own images, which are loaded once.
 */
#include "bench/bench_update.h"

#include "app/dialogue.h"
#include "bench/bench_host.h"
#include "platform/host_services.h"
#include "sim/sim_run.h"
#include "update/images.h"

namespace {

// PathInfo indexes this table directly, without a bounds check, so the order here is the index
// order.
const UpdatePathInfo kPaths[kUpdatePathCount] = {
    {UpdatePath::kStorage, "storage", 0x0100, "boot loader 1.0: storage method, then firmware"},
    {UpdatePath::kCodeMemory, "code_memory", 0x0200,
     "boot loader 2.0: code-memory method, then firmware"},
    {UpdatePath::kFirmwareOnly, "firmware_only", 0x0201, "boot loader 2.1: firmware only"},
};

}  // namespace

const UpdatePathInfo& PathInfo(int index) {
  return kPaths[index];
}

void PrepareUpdate(SimRecorder* recorder, const UpdatePathInfo& info) {
  // The model confirms only the storage boot loader that the program's own images give; they are
  // read once, the first time.
  static char path[kProgramPathSize];
  // imagesRead becomes true even when the path lookup fails, so only the first call can read the
  // images; every later call passes a null readImages.
  static bool imagesRead = false;
  const bool readNow = !imagesRead && Host().getProgramPath(path, sizeof(path));
  imagesRead = true;
  ResetSimRecorder(recorder);
  recorder->device.bootLoaderVersion = info.bootLoaderVersion;
  // The benchmark's one run at a time, wired anew for each update.
  static SimRun run;
  (void)WireSimRun(&run, {.recorder = recorder,
                          .readImages = readNow ? Host().readResource : nullptr,
                          .programPath = path});
  // The fourth key answers the closing prompt, and any read after it gets 'x'.
  ScriptBenchKeys("YLYx");
}

int RunWholeUpdate() {
  return RunUpdater();
}

const UpdateImages* ProgramUpdateImages() {
  static UpdateImages images;
  // The lambda runs once, at the first call. A failure is kept, so later calls return null without
  // trying again.
  static const bool loaded = [] {
    char path[kProgramPathSize];
    return Host().getProgramPath(path, sizeof(path)) && LoadFirmwareImage(path, &images);
  }();
  return loaded ? &images : nullptr;
}

bool UpdateSucceeded(const SimRecorder& recorder, int exitCode) {
  const UpdateImages* images = ProgramUpdateImages();
  // Success needs exit code 0, the loaded images, firmware equal to the offered version, and a
  // boot loader that answers at the required version or above.
  return exitCode == 0 && images != nullptr &&
         SimFirmwareVersion(recorder) == images->offeredFirmwareVersion &&
         recorder.device.bootLoaderAnswers &&
         recorder.device.bootLoaderVersion >= images->requiredBootLoaderVersion;
}
