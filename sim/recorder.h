// A model of the recorder on the bus, behind the same driver steps as the real device. It answers
// only what a recorder would answer, refuses every request outside its command set, and logs
// every exchange. Its parts, each in a file of its own: the bus and the recorder's presence on it
// (sim_bus), the device and how it starts again (sim_device, its answers in sim_device_answers),
// the command set's rules (sim_command_rules), the fault plan (sim_fault_plan), the exchange log
// (sim_exchange_log), the images it confirms against (sim_program_images), and the driver steps
// that tie them together (sim_driver_steps).
#pragma once

#include "sim/sim_bus.h"
#include "sim/sim_device.h"
#include "sim/sim_driver_steps.h"
#include "sim/sim_exchange_log.h"
#include "sim/sim_fault_plan.h"
#include "sim/sim_program_images.h"

struct SimRecorder {
  SimBus bus;  // kept by the active recorder; a second recorder's is not used
  SimPresence presence;
  SimDevice device;
  SimFaultPlan faults;
  SimExchangeLog log;
};

// A recorder with boot loader 1.0, firmware 1.3 and serial ABCDE12345 at slot 0, running, with
// no fault planned and nothing logged.
void ResetSimRecorder(SimRecorder* recorder);
