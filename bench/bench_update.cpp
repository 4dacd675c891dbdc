#include "bench/bench_update.h"

#include "app/dialogue.h"
#include "bench/bench_host.h"
#include "update/images.h"
#include "update/run_data.h"

namespace {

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
  // The model confirms only the storage boot loader that the program's own images give.
  static const bool imagesKnown = [] {
    static char path[4096];
    return Host().getProgramPath(path, sizeof(path)) &&
           LoadSimProgramImages(Host().readResource, path);
  }();
  (void)imagesKnown;
  ResetSimRecorder(recorder);
  recorder->bootLoaderVersion = info.bootLoaderVersion;
  SetActiveSimRecorder(recorder);
  SetDriverSteps(&SimDriverSteps());
  ScriptBenchKeys("YLYx");
}

int RunWholeUpdate() {
  return RunUpdater();
}

bool UpdateSucceeded(const SimRecorder& recorder, int exitCode) {
  return exitCode == 0 && SimFirmwareVersion(recorder) == offeredFirmwareVersion &&
         recorder.bootLoaderAnswers && recorder.bootLoaderVersion >= requiredBootLoaderVersion;
}
