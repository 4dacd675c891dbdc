/*
 * Forwards a step's hold to the host's holding and release of ending signals.
 */
#include "update/write_step_hold.h"

#include "platform/host_services.h"

void BeginWriteStepHold() {
  Host().holdEndingSignals();
}

void EndWriteStepHold() {
  Host().releaseEndingSignals();
}
