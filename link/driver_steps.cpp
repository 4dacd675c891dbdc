#include "link/driver_steps.h"

namespace {
const DriverSteps* gDriver = nullptr;
}

const char* DescribeDriverResult(DriverResult result) {
  switch (result) {
    case DriverResult::kOk:
      return "succeeded";
    case DriverResult::kRefused:
      return "refused by the recorder";
    case DriverResult::kTimedOut:
      return "timed out";
    case DriverResult::kGone:
      return "the recorder is gone";
    case DriverResult::kAccessDenied:
      return "access to the recorder was denied";
    case DriverResult::kShort:
      return "transfer short";
    case DriverResult::kSeveralRecorders:
      return "more than one recorder is connected";
    case DriverResult::kNotBound:
      return "the recorder's driver is not installed";
    case DriverResult::kOther:
      break;
  }
  return "an error on the USB bus";
}

void SetDriverSteps(const DriverSteps* steps) {
  gDriver = steps;
}

const DriverSteps& Driver() {
  return *gDriver;
}
