// A run of the updater against the simulated recorder, wired in one place: the model behind the
// simulated driver steps, the driver table that the updater talks through, the images from which
// the model works out the storage boot loader it confirms, and the console and process services.
// vkupdate-sim, the in-process tests, the benchmarks and the fuzzer all start a run this way.
#pragma once

#include "link/driver_steps.h"
#include "platform/host_services.h"
#include "sim/recorder.h"

struct SimRunWiring {
  SimRecorder* recorder = nullptr;
  // The run's services; null keeps the ones already set.
  const HostServices* host = nullptr;
  // The driver table that the updater talks through; null: the simulated driver steps.
  const DriverSteps* steps = nullptr;
  // Called before each open of a device name (vkupdate-sim acts there on an ending signal that
  // came in meanwhile, between two exchanges); null: nothing.
  void (*beforeOpen)() = nullptr;
  // Reads "FWC" and "BRC" from programPath, as the updater will read its own images, for the
  // model to confirm against; null keeps the images that the model already knows.
  SimResourceReader readImages = nullptr;
  const char* programPath = "";
  // Where the data stage of an OUT request comes from when it is not in the buffer at the call
  // (see SimOutDataSource); null: the buffer holds it.
  SimOutDataSource outDataSource = nullptr;
};

// One run against the model, owned by whoever starts it (vkupdate-sim's main, a test's fixture, a
// benchmark, the fuzzer). Once wired it is lent to the model: until it ends, or another run is
// wired, the simulated driver steps talk to its recorder and take an OUT request's data from its
// source. A driver table with the open hook is the run's own and is given up with it; the host
// and any other driver table stay chosen, as every table does until the next is chosen.
struct SimRun {
  SimRecorder* recorder = nullptr;  // the recorder the driver steps talk to: it keeps the bus
  SimOutDataSource outDataSource = nullptr;
  // The driver table with the open hook, and the one beneath it; unused without a hook.
  DriverSteps hookedSteps = {};
  const DriverSteps* stepsUnderHook = nullptr;
  void (*beforeOpen)() = nullptr;

  SimRun() = default;
  SimRun(const SimRun&) = delete;
  SimRun& operator=(const SimRun&) = delete;
  ~SimRun();
};

// Wires run and lends it to the model. False when the images were to be read and could not be
// read whole: the model then knows none and confirms no storage boot loader.
bool WireSimRun(SimRun* run, const SimRunWiring& wiring);
// The run lent to the model; null while none is.
const SimRun* WiredSimRun();
