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
    gHost->pauseMs(1);
  }
}
