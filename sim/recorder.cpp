/*
 * Returns each of the recorder model's parts to its starting state.
 */
#include "sim/recorder.h"

void ResetSimRecorder(SimRecorder* r) {
  ResetSimBus(&r->bus);
  ResetSimPresence(&r->presence);
  ResetSimDevice(&r->device);
  ResetSimFaultPlan(&r->faults);
  ResetSimExchangeLog(&r->log);
}
