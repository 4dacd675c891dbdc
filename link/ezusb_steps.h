// The six driver steps on the EZ-USB general-purpose driver: a device name opened with
// CreateFileA, one synchronous DeviceIoControl call per step, CloseHandle. Windows only.
#pragma once

#include "link/driver_steps.h"

const DriverSteps& EzUsbDriverSteps();
