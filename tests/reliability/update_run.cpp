/*
 * Sets the simulated recorder up for one of three update paths, by its boot-loader version, and
 * runs the updater once in-process against the fake host. RunOnce types every key ahead, then
 * collects the exit code, output, errors and fake time. With a data folder given, the folder is
 * copied into the host before the run and back out after it, so a later run starts from what this
 * one kept.
 */
#include "tests/reliability/update_run.h"

#include "app/dialogue.h"
#include "tests/support/fake_host.h"
#include "update/images.h"

const char* PathName(UpdatePath path) {
  switch (path) {
    case UpdatePath::kStorage:
      return "storage";
    case UpdatePath::kCodeMemory:
      return "code-memory";
    default:
      return "firmware-only";
  }
}

uint16_t BootLoaderVersionFor(UpdatePath path) {
  switch (path) {
    case UpdatePath::kStorage:
      return 0x0100;
    case UpdatePath::kCodeMemory:
      return 0x0200;
    default:
      return 0x0201;
  }
}

void PrepareRecorder(SimRecorder* recorder, UpdatePath path) {
  ResetSimRecorder(recorder);
  recorder->device.bootLoaderVersion = BootLoaderVersionFor(path);
}

InProcessRun RunOnce(SimRecorder* recorder, const std::string& keys, const ImageSet& images,
                     FakeDataFolder* data) {
  // Loops that never pause (the restart wait) still see time pass, so their bounds end them.
  SimRun run;
  FakeHost& host = StartInProcessRun(&run, recorder, images, 5);
  // Copied in only after the run is started, so the run begins with this folder.
  if (data != nullptr) host.data = *data;
  for (char key : keys) TypeKey(key);
  InProcessRun result;
  result.exitCode = RunUpdater();
  // Written back so that the next RunOnce given the same folder finds the files this run added.
  if (data != nullptr) *data = host.data;
  result.output = host.output;
  result.errors = host.errors;
  result.simulatedMs = host.nowMs;
  return result;
}

std::string SerialOf(const SimRecorder& recorder) {
  // One byte more than the serial field, for the terminator.
  char text[kSerialNumberSize + 1];
  SimSerialText(recorder, text);
  return text;
}

std::string CopyPathOfTheRun(int sequence) {
  // A default FakeHost gives the folder path that every run starts with. A sequence above 1 adds
  // "-N" before ".bin", so sequence 2 ends in "-2.bin".
  const FakeHost fresh;
  return fresh.data.path + "/block0-ABCDE12345-20261213T000000Z" +
         (sequence > 1 ? "-" + std::to_string(sequence) : std::string()) + ".bin";
}
