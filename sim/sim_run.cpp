#include "sim/sim_run.h"

namespace {

// The driver table of a run whose opens are preceded by a call: the run's own table with its open
// step wrapped. There is one run per process at a time.
DriverSteps gStepsWithHook;
const DriverSteps* gHookedSteps = nullptr;
void (*gBeforeOpen)() = nullptr;

DriverResult OpenAfterHook(const char* deviceName, DriverHandle* handle) {
  gBeforeOpen();
  return gHookedSteps->open(deviceName, handle);
}

}  // namespace

bool WireSimRun(const SimRunWiring& wiring) {
  if (wiring.host != nullptr) SetHostServices(wiring.host);
  SetActiveSimRecorder(wiring.recorder);
  const DriverSteps* steps = wiring.steps != nullptr ? wiring.steps : &SimDriverSteps();
  if (wiring.beforeOpen != nullptr) {
    gHookedSteps = steps;
    gBeforeOpen = wiring.beforeOpen;
    gStepsWithHook = *steps;
    gStepsWithHook.open = OpenAfterHook;
    steps = &gStepsWithHook;
  }
  SetDriverSteps(steps);
  if (wiring.readImages == nullptr) return true;
  return LoadSimProgramImages(wiring.readImages, wiring.programPath);
}
