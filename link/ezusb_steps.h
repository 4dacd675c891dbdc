// The six driver steps on the EZ-USB general-purpose driver: a device name opened with
// CreateFileA, one synchronous DeviceIoControl call per step, CloseHandle. Windows only.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"

// Driver control codes of the EZ-USB general-purpose driver.
inline constexpr uint32_t kIoctlGetDeviceDescriptor = 0x00222004;
inline constexpr uint32_t kIoctlVendorRequest = 0x00222059;
inline constexpr uint32_t kIoctlBulkRead = 0x0022204E;
inline constexpr uint32_t kIoctlBulkWrite = 0x00222051;

const DriverSteps& EzUsbDriverSteps();
