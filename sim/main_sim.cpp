// vkupdate-sim: the updater, unchanged, run against a simulated recorder that its options set up.
// Its state and report files are written at every end, an end by a signal included, so that what
// the recorder holds never goes with the process.
#include <cstdio>
#include <memory>
#include <string>

#include "app/dialogue.h"
#include "link/driver_steps.h"
#include "platform/program_host.h"
#include "sim/sim_program.h"

namespace {

SimOptions gOptions;
SimRecorder* gRecorder = nullptr;

// The run ends with this code when its report could not be written whole.
constexpr int kExitReportUnwritten = 4;

// Writes the state and the report; false when the report could not be written.
bool SaveRecorderFiles() {
  std::string error;
  if (!gOptions.stateFile.empty() && !SaveSimState(gOptions.stateFile, *gRecorder, &error)) {
    std::fprintf(stderr, "vkupdate-sim: %s\n", error.c_str());
  }
  if (!gOptions.reportFile.empty() && !WriteSimReport(gOptions.reportFile, *gRecorder, &error)) {
    std::fprintf(stderr, "vkupdate-sim: %s\n", error.c_str());
    return false;
  }
  return true;
}

void SaveRecorderFilesAtTheEnd() {
  SaveRecorderFiles();
}

// The simulated driver steps with a check point before each exchange: an ending signal that came
// in meanwhile ends the program there, between two exchanges, with the files written.
DriverResult OpenAfterCheck(const char* deviceName, DriverHandle* handle) {
  ActOnEndingSignal();
  return SimDriverSteps().open(deviceName, handle);
}

}  // namespace

int main(int argc, char** argv) {
  StartProgramProcess();
  std::string error;
  bool exitEarly = false;
  int exitCode = 0;
  static HostServices host = ProgramHostServices();
  SetHostServices(&host);
  if (!ParseSimOptions(argc, argv, &gOptions, &error, &exitEarly, &exitCode)) {
    std::fprintf(stderr, "vkupdate-sim: %s\n", error.c_str());
    return 2;
  }
  if (exitEarly) return exitCode;

  auto recorder = std::make_unique<SimRecorder>();
  ResetSimRecorder(recorder.get());
  if (!ConfigureSimRecorder(gOptions, recorder.get(), &error) ||
      (!gOptions.stateFile.empty() && !LoadSimState(gOptions.stateFile, recorder.get(), &error))) {
    std::fprintf(stderr, "vkupdate-sim: %s\n", error.c_str());
    return 2;
  }
  if (!gOptions.imagesDir.empty()) {
    SetSimImagesDir(gOptions.imagesDir);
    host.readResource = ReadImageFromDir;
  }
  SetActiveSimRecorder(recorder.get());
  static DriverSteps steps = SimDriverSteps();
  steps.open = OpenAfterCheck;
  SetDriverSteps(&steps);

  gRecorder = recorder.get();
  SetProgramEndHook(SaveRecorderFilesAtTheEnd);
  StartProgramHost("vkupdate-sim");
  int code = RunUpdater();
  if (!SaveRecorderFiles()) code = kExitReportUnwritten;
  // A signal that came in while the files were written ends the program by it now.
  SetProgramEndHook(nullptr);
  ActOnEndingSignal();
  FinishProgramHost();
  return code;
}
