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

// What one run of vkupdate-sim owns, from its options to its files.
struct SimProgramRun {
  SimOptions options;
  std::unique_ptr<SimRecorder> recorder;
  SimStateHold stateHold;
  SimImagesFolder images;  // --images; its dir is empty without it
  // The single-instance guard refused this copy: another run owns the recorder, and this one's
  // state, read at start, must not overwrite what that run writes.
  bool guardRefused = false;
};

// The run, for the two calls that reach it without one: the guard of its host table, and the
// hook that the platform calls before an ending request ends the process. Set once the run is
// wired; main owns the run.
SimProgramRun* gRun = nullptr;

GuardResult CreateGuardAndNote(const char* name) {
  const GuardResult result = ProgramHostServices().createGuard(name);
  gRun->guardRefused = result == GuardResult::kAlreadyExists;
  return result;
}

// One line on standard error through the host: on a console it shows whatever the names hold.
void SayError(const std::string& error) {
  const std::string line = "vkupdate-sim: " + error + "\n";
  Host().writeError(line.data(), line.size());
}

// Writes the state and the report; false when either could not be written.
bool SaveRecorderFiles(SimProgramRun* run) {
  const SimOptions& options = run->options;
  std::string error;
  bool whole = true;
  if (!options.stateFile.empty() && !run->guardRefused) {
    if (SaveSimState(options.stateFile, *run->recorder, &error)) {
      run->stateHold.written = true;
    } else {
      SayError(error);
      whole = false;
    }
  }
  if (!options.reportFile.empty() && !WriteSimReport(options.reportFile, *run->recorder, &error)) {
    SayError(error);
    whole = false;
  }
  return whole;
}

void SaveRecorderFilesAtTheEnd() {
  SaveRecorderFiles(gRun);
}

// Refuses what would lose the recorder before anything is sent: one file for both, or a state
// that cannot be written or that another run holds.
bool TakeRecorderFiles(SimProgramRun* run, std::string* error) {
  const SimOptions& options = run->options;
  if (!options.stateFile.empty() && !options.reportFile.empty() &&
      SameFile(options.stateFile, options.reportFile)) {
    *error = "--state and --report name the same file, " + options.stateFile +
             "; the report would replace the state";
    return false;
  }
  return options.stateFile.empty() || HoldSimState(options.stateFile, &run->stateHold, error);
}

// The copies of block 0 and the record of updates: in the folder given, else beside the state
// file, else in a folder of this program's own in the temporary folder.
void ChooseDataFolder(const SimOptions& options) {
  if (!options.dataDir.empty()) {
    UseGivenDataFolder(options.dataDir.c_str());
  } else if (!options.stateFile.empty()) {
    UseGivenDataFolder((FolderOf(options.stateFile) + "/vkupdate-sim-data").c_str());
  } else {
    UseTemporaryDataFolder("vkupdate-sim-data");
  }
}

// The run's console and process services, built once its options are known: the platform's, with
// the guard noted and, with --images, the images and their record read from the folder.
HostServices RunHostServices(const SimProgramRun& run) {
  HostServices host = ProgramHostServices();
  host.createGuard = CreateGuardAndNote;
  if (!run.images.dir.empty()) {
    host.readResource = ReadImageFromDir;
    host.readDigestRecord =
        SimImagesFolderKeepsDigests(run.images) ? ReadDigestRecordFromDir : nullptr;
  }
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  StartProgramProcess();
  TakeProgramArguments(&argc, &argv);
  // The platform's services until the run's own are built from its options.
  SetHostServices(&ProgramHostServices());
  SimProgramRun run;
  std::string error;
  bool exitEarly = false;
  int exitCode = 0;
  // A refusal is said before the run starts; on a console that closes with the program it stays
  // until a key.
  if (!ParseSimOptions(argc, argv, &run.options, &error, &exitEarly, &exitCode)) {
    SayError(error);
    return EndKeepingMessageOnScreen(kExitBadArgument);
  }
  if (exitEarly) return exitCode;

  const SimOptions& options = run.options;
  run.recorder = std::make_unique<SimRecorder>();
  ResetSimRecorder(run.recorder.get());
  if (!ConfigureSimRecorder(options, run.recorder.get(), &error) ||
      !TakeRecorderFiles(&run, &error) ||
      (!options.stateFile.empty() &&
       !LoadSimState(options.stateFile, run.recorder.get(), &error))) {
    SayError(error);
    ReleaseSimState(options.stateFile, &run.stateHold);
    return EndKeepingMessageOnScreen(kExitBadArgument);
  }
  ChooseDataFolder(options);
  // The folder itself was found there when the options configured the model.
  if (!options.imagesDir.empty()) run.images = TakeSimImagesFolder(options.imagesDir);
  const SimImagesFolderLoan imagesLent(&run.images);
  // Kept to the process's very end: the platform may write through it while the process ends.
  static const HostServices host = RunHostServices(run);
  // A check point before each exchange: an ending signal that came in meanwhile ends the program
  // there, between two exchanges, with the files written. The images are the ones that the options
  // gave the model.
  SimRun simRun;
  WireSimRun(&simRun,
             {.recorder = run.recorder.get(), .host = &host, .beforeOpen = ActOnEndingRequest});

  gRun = &run;
  SetProgramEndHook(SaveRecorderFilesAtTheEnd);
  StartProgramHost("vkupdate-sim");
  SetProgramName("vkupdate-sim");
  int code = RunUpdater();
  if (!SaveRecorderFiles(&run)) code = EndKeepingMessageOnScreen(kExitFileUnwritten);
  // A signal that came in while the files were written ends the program by it now.
  SetProgramEndHook(nullptr);
  ActOnEndingRequest();
  ReleaseSimState(options.stateFile, &run.stateHold);
  FinishProgramHost();
  return code;
}
