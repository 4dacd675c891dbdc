// vkupdate-sim: the updater, unchanged, run against a simulated recorder that its options set up.
#include <cstdio>
#include <memory>
#include <string>

#include "app/dialogue.h"
#include "platform/program_host.h"
#include "sim/sim_program.h"

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  bool exitEarly = false;
  int exitCode = 0;
  static HostServices host = ProgramHostServices();
  SetHostServices(&host);
  if (!ParseSimOptions(argc, argv, &options, &error, &exitEarly, &exitCode)) {
    std::fprintf(stderr, "vkupdate-sim: %s\n", error.c_str());
    return 2;
  }
  if (exitEarly) return exitCode;

  auto recorder = std::make_unique<SimRecorder>();
  ResetSimRecorder(recorder.get());
  if (!ConfigureSimRecorder(options, recorder.get(), &error) ||
      (!options.stateFile.empty() && !LoadSimState(options.stateFile, recorder.get(), &error))) {
    std::fprintf(stderr, "vkupdate-sim: %s\n", error.c_str());
    return 2;
  }
  if (!options.imagesDir.empty()) {
    SetSimImagesDir(options.imagesDir);
    host.readResource = ReadImageFromDir;
  }
  SetActiveSimRecorder(recorder.get());
  SetDriverSteps(&SimDriverSteps());

  StartProgramHost();
  const int code = RunUpdater();
  if (!options.stateFile.empty() && !SaveSimState(options.stateFile, *recorder)) {
    std::fprintf(stderr, "vkupdate-sim: cannot write the state file %s\n",
                 options.stateFile.c_str());
  }
  if (!options.reportFile.empty()) {
    FILE* file = std::fopen(options.reportFile.c_str(), "w");
    const std::string report = SimReportJson(*recorder);
    if (file == nullptr || std::fwrite(report.data(), 1, report.size(), file) != report.size()) {
      std::fprintf(stderr, "vkupdate-sim: cannot write the report %s\n",
                   options.reportFile.c_str());
    }
    if (file != nullptr) std::fclose(file);
  }
  FinishProgramHost();
  return code;
}
