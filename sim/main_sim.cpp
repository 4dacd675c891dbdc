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

void SaveRecorderFiles() {
  if (!gOptions.stateFile.empty() && !SaveSimState(gOptions.stateFile, *gRecorder)) {
    std::fprintf(stderr, "vkupdate-sim: cannot write the state file %s\n",
                 gOptions.stateFile.c_str());
  }
  if (!gOptions.reportFile.empty()) {
    FILE* file = std::fopen(gOptions.reportFile.c_str(), "w");
    const std::string report = SimReportJson(*gRecorder);
    if (file == nullptr || std::fwrite(report.data(), 1, report.size(), file) != report.size()) {
      std::fprintf(stderr, "vkupdate-sim: cannot write the report %s\n",
                   gOptions.reportFile.c_str());
    }
    if (file != nullptr) std::fclose(file);
  }
}

// The simulated driver steps with a check point before each exchange: an ending signal that came
// in meanwhile ends the program there, between two exchanges, with the files written.
bool OpenAfterCheck(const char* deviceName, DriverHandle* handle) {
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
  SetProgramEndHook(SaveRecorderFiles);
  StartProgramHost("vkupdate-sim");
  const int code = RunUpdater();
  SaveRecorderFiles();
  // A signal that came in while the files were written ends the program by it now.
  SetProgramEndHook(nullptr);
  ActOnEndingSignal();
  FinishProgramHost();
  return code;
}
