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
