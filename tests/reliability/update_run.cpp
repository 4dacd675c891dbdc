#include "tests/reliability/update_run.h"

#include <fstream>
#include <iterator>

#include "app/dialogue.h"
#include "link/driver_link.h"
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

const std::map<std::string, std::vector<uint8_t>>& SampleImages() {
  static const std::map<std::string, std::vector<uint8_t>> images = [] {
    std::map<std::string, std::vector<uint8_t>> read;
    for (const char* name : {kFirmwareResource, kOldBootLoaderResource, kNewBootLoaderResource}) {
      std::ifstream file(std::string(VK_SOURCE_DIR) + "/resources/" + name, std::ios::binary);
      read[name] = std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    }
    return read;
  }();
  return images;
}

void PrepareRecorder(SimRecorder* recorder, UpdatePath path) {
  ResetSimRecorder(recorder);
  recorder->bootLoaderVersion = BootLoaderVersionFor(path);
}

InProcessRun RunOnce(SimRecorder* recorder, const std::string& keys,
                     const std::map<std::string, std::vector<uint8_t>>& images) {
  FakeHost& host = InstallFakeHost();
  host.resources = images;
  // The model confirms only the storage boot loader that the run's own images give.
  const auto firmware = images.find(kFirmwareResource);
  const auto bootLoader = images.find(kOldBootLoaderResource);
  if (firmware != images.end() && bootLoader != images.end() &&
      firmware->second.size() == kImageSize && bootLoader->second.size() == kImageSize) {
    SetSimProgramImages(firmware->second.data(), bootLoader->second.data());
  } else {
    ClearSimProgramImages();
  }
  host.codeWhenNoKeys = 27;
  // Loops that never pause (the restart wait) still see time pass, so their bounds end them.
  host.msPerClockRead = 5;
  for (char key : keys) TypeKey(key);
  SetActiveSimRecorder(recorder);
  SetDriverSteps(&SimDriverSteps());
  InProcessRun result;
  result.exitCode = RunUpdater();
  result.output = host.output;
  result.errors = host.errors;
  result.simulatedMs = host.nowMs;
  return result;
}

std::string SerialOf(const SimRecorder& recorder) {
  char text[kSerialNumberSize + 1];
  SimSerialText(recorder, text);
  return text;
}
