/*
 * Keeps the one driver table that all link calls go through.
 */
#include "link/driver_steps.h"

namespace {
const DriverSteps* gDriver = nullptr;
}

void SetDriverSteps(const DriverSteps* steps) {
  gDriver = steps;
}

const DriverSteps& Driver() {
  // SetDriverSteps must run before this; no table is checked for.
  return *gDriver;
}
