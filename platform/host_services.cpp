/*
 * Keeps the one service table in a file-scope pointer that SetHostServices sets. Host and
 * WaitForChange use it unchecked, so it must be set first, while HasDataFolder, UtcSeconds and
 * RunEndsByRequest accept an unset table or missing entries.
 */
#include "platform/host_services.h"

namespace {
const HostServices* gHost = nullptr;
}

void SetHostServices(const HostServices* services) {
  gHost = services;
}

const HostServices& Host() {
  return *gHost;
}

void WaitForChange(bool keys) {
  if (gHost->waitForChange != nullptr) {
    gHost->waitForChange(keys);
  } else {
    // Without the optional hook, a wait pauses 1 ms after each test.
    gHost->pauseMs(1);
  }
}

bool HasDataFolder() {
  return gHost != nullptr && gHost->dataFolderPath != nullptr &&
         gHost->writeNewDataFile != nullptr && gHost->appendDataLine != nullptr &&
         gHost->listDataFiles != nullptr && gHost->readDataFile != nullptr;
}

int64_t UtcSeconds() {
  return gHost != nullptr && gHost->utcSeconds != nullptr ? gHost->utcSeconds() : 0;
}

void RunEndsByRequest() {
  if (gHost != nullptr && gHost->runEndsByRequest != nullptr) gHost->runEndsByRequest();
}
