// The simulated driver steps: the driver table that puts the updater in front of the model's
// bus instead of a real driver. Each vendor request is refused where the command set refuses it,
// meets the fault plan, is answered by the device, and is logged.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"

// Where the bytes of a vendor OUT request's data stage come from when they are not in the buffer
// at the call: the model fetches them into the buffer only once nothing refuses the request
// before its data (its code, value, length, a fault, the device's state), as a device that
// stalls the data stage would. False: the data never came, and the request is refused. Null
// (the default): the buffer holds them. Each run has its own (sim_run.h).
using SimOutDataSource = bool (*)(uint8_t* buffer, uint16_t length);

// Over the active recorder, that of the run lent to the model (sim_run.h).
const DriverSteps& SimDriverSteps();
