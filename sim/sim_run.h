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
};

// Wires the run. False when the images were to be read and could not be read whole: the model
// then knows none and confirms no storage boot loader.
bool WireSimRun(const SimRunWiring& wiring);
