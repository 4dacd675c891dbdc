// vkupdate-sim: the updater, unchanged, run against a simulated recorder that its options set up.
// Its state and report files are written at every end, an end by a signal included, so that what
// the recorder holds never goes with the process. The state file belongs to one run at a time.
#include <memory>
#include <string>

#include "app/console.h"
#include "app/dialogue.h"
#include "app/exit_codes.h"
#include "link/driver_steps.h"
#include "platform/files.h"
#include "platform/host_services.h"
#include "platform/program_host.h"
#include "sim/sim_images.h"
#include "sim/sim_options.h"
#include "sim/sim_report.h"
#include "sim/sim_run.h"
#include "sim/sim_state.h"

namespace {

SimOptions gOptions;
SimRecorder* gRecorder = nullptr;
SimStateHold gStateHold;
// The single-instance guard refused this copy: another run owns the recorder, and this one's
// state, read at start, must not overwrite what that run writes.
bool gGuardRefused = false;
GuardResult (*gCreateGuard)(const char* name) = nullptr;

GuardResult CreateGuardAndNote(const char* name) {
  const GuardResult result = gCreateGuard(name);
  gGuardRefused = result == GuardResult::kAlreadyExists;
  return result;
}

// One line on standard error through the host: on a console it shows whatever the names hold.
void SayError(const std::string& error) {
  const std::string line = "vkupdate-sim: " + error + "\n";
  Host().writeError(line.data(), line.size());
}

// Writes the state and the report; false when either could not be written.
bool SaveRecorderFiles() {
  std::string error;
  bool whole = true;
  if (!gOptions.stateFile.empty() && !gGuardRefused) {
    if (SaveSimState(gOptions.stateFile, *gRecorder, &error)) {
      gStateHold.written = true;
    } else {
      SayError(error);
      whole = false;
    }
  }
  if (!gOptions.reportFile.empty() && !WriteSimReport(gOptions.reportFile, *gRecorder, &error)) {
    SayError(error);
    whole = false;
  }
  return whole;
}

void SaveRecorderFilesAtTheEnd() {
  SaveRecorderFiles();
}

// Refuses what would lose the recorder before anything is sent: one file for both, or a state
// that cannot be written or that another run holds.
bool TakeRecorderFiles(std::string* error) {
  if (!gOptions.stateFile.empty() && !gOptions.reportFile.empty() &&
      SameFile(gOptions.stateFile, gOptions.reportFile)) {
    *error = "--state and --report name the same file, " + gOptions.stateFile +
             "; the report would replace the state";
    return false;
  }
  return gOptions.stateFile.empty() || HoldSimState(gOptions.stateFile, &gStateHold, error);
}

// The copies of block 0 and the record of updates: in the folder given, else beside the state
// file, else in a folder of this program's own in the temporary folder.
void ChooseDataFolder() {
  if (!gOptions.dataDir.empty()) {
    UseGivenDataFolder(gOptions.dataDir.c_str());
  } else if (!gOptions.stateFile.empty()) {
    UseGivenDataFolder((FolderOf(gOptions.stateFile) + "/vkupdate-sim-data").c_str());
  } else {
    UseTemporaryDataFolder("vkupdate-sim-data");
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartProgramProcess();
  TakeProgramArguments(&argc, &argv);
  std::string error;
  bool exitEarly = false;
  int exitCode = 0;
  static HostServices host = ProgramHostServices();
  SetHostServices(&host);
  // A refusal is said before the run starts; on a console that closes with the program it stays
  // until a key.
  if (!ParseSimOptions(argc, argv, &gOptions, &error, &exitEarly, &exitCode)) {
    SayError(error);
    return EndKeepingMessageOnScreen(kExitBadArgument);
  }
  if (exitEarly) return exitCode;

  auto recorder = std::make_unique<SimRecorder>();
  ResetSimRecorder(recorder.get());
  if (!ConfigureSimRecorder(gOptions, recorder.get(), &error) || !TakeRecorderFiles(&error) ||
      (!gOptions.stateFile.empty() && !LoadSimState(gOptions.stateFile, recorder.get(), &error))) {
    SayError(error);
    ReleaseSimState(gOptions.stateFile, &gStateHold);
    return EndKeepingMessageOnScreen(kExitBadArgument);
  }
  ChooseDataFolder();
  // The folder itself was taken when the options configured the model.
  if (!gOptions.imagesDir.empty()) {
    host.readResource = ReadImageFromDir;
    host.readDigestRecord = SimImagesDirKeepsDigests() ? ReadDigestRecordFromDir : nullptr;
  }
  gCreateGuard = host.createGuard;
  host.createGuard = CreateGuardAndNote;
  // A check point before each exchange: an ending signal that came in meanwhile ends the program
  // there, between two exchanges, with the files written. The images are the ones that the options
  // gave the model.
  WireSimRun({.recorder = recorder.get(), .host = &host, .beforeOpen = ActOnEndingRequest});

  gRecorder = recorder.get();
  SetProgramEndHook(SaveRecorderFilesAtTheEnd);
  StartProgramHost("vkupdate-sim");
  SetProgramName("vkupdate-sim");
  int code = RunUpdater();
  if (!SaveRecorderFiles()) code = EndKeepingMessageOnScreen(kExitFileUnwritten);
  // A signal that came in while the files were written ends the program by it now.
  SetProgramEndHook(nullptr);
  ActOnEndingRequest();
  ReleaseSimState(gOptions.stateFile, &gStateHold);
  FinishProgramHost();
  return code;
}
