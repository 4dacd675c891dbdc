// The six driver steps over libusb-1.0, for Linux. The driver's devices are the USB devices of the
// recorder's vendor id, in a stable order (bus number, then port path); "\\.\ezusb-N" names the
// N-th of them. A pipe number N is the N-th endpoint of interface 0, alternate setting 0, in the
// order of the configuration descriptor.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"

// Every libusb call waits at most this long; a call that runs out of time has failed.
inline constexpr unsigned kLibusbTimeoutMs = 5000;

// The line written once to standard error when the recorder is on the bus but cannot be opened
// for lack of permission.
extern const char kLibusbAccessDeniedHint[];

// Creates the one libusb context of the process. The driver's devices are those of vendorId; a
// device with both ids that cannot be opened for lack of permission brings up the hint. False
// when libusb cannot start; the steps then find no device.
bool StartLibusbSteps(uint16_t vendorId, uint16_t productId);
// Closes any device still open and ends the context.
void StopLibusbSteps();
const DriverSteps& LibusbDriverSteps();

// The slot number in a device name: its last character as a decimal digit, or -1.
int LibusbSlotOfName(const char* deviceName);
