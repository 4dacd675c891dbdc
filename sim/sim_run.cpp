#include "sim/sim_run.h"

namespace {

// The run lent to the model, which owns it; null while none is.
const SimRun* gWiredRun = nullptr;

// The open step of a run with a hook: the hook, then the open of the table beneath it.
DriverResult OpenAfterHook(const char* deviceName, DriverHandle* handle) {
  gWiredRun->beforeOpen();
  return gWiredRun->stepsUnderHook->open(deviceName, handle);
}

}  // namespace

SimRun::~SimRun() {
  if (gWiredRun != this) return;
  gWiredRun = nullptr;
  // Its own table goes with it: nothing may call a step of a run that has ended.
  if (beforeOpen != nullptr) SetDriverSteps(nullptr);
}

bool WireSimRun(SimRun* run, const SimRunWiring& wiring) {
  if (wiring.host != nullptr) SetHostServices(wiring.host);
  run->recorder = wiring.recorder;
  run->outDataSource = wiring.outDataSource;
  run->beforeOpen = wiring.beforeOpen;
  const DriverSteps* steps = wiring.steps != nullptr ? wiring.steps : &SimDriverSteps();
  if (wiring.beforeOpen != nullptr) {
    run->stepsUnderHook = steps;
    run->hookedSteps = *steps;
    run->hookedSteps.open = OpenAfterHook;
    steps = &run->hookedSteps;
  }
  gWiredRun = run;
  SetDriverSteps(steps);
  if (wiring.readImages == nullptr) return true;
  return LoadSimProgramImages(wiring.readImages, wiring.programPath);
}

const SimRun* WiredSimRun() {
  return gWiredRun;
}
