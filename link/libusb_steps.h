// The six driver steps over libusb-1.0, for Linux. The driver's devices are the USB devices of the
// recorder's vendor id, in a stable order (bus number, then port path); "\\.\ezusb-N" names the
// N-th of them. A pipe number N is the N-th endpoint of interface 0, alternate setting 0, in the
// order of the configuration descriptor. A device's location is its bus and port path, which a
// recorder keeps across its restarts.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"

// Written once a run when the recorder is on the bus but the system does not let the program
// open it; the program that shows it puts its name before it.
inline constexpr char kLibusbAccessDeniedHint[] =
    "the recorder is connected but access to it was denied; install the udev rule "
    "60-vkupdate.rules (see vkupdate(1)) and plug the recorder in again.\n";

// The bounds of every libusb call (see kDriverCallLimitMs and kSilentDriverCallLimitMs).
inline constexpr unsigned kLibusbTimeoutMs = kDriverCallLimitMs;
inline constexpr unsigned kLibusbSilentTimeoutMs = kSilentDriverCallLimitMs;

// The pipes of one device (by bus number and address) whose last call ran out of time: bit 0 the
// control pipe, bits 1 to 15 OUT endpoints 1 to 15, bits 17 to 31 IN endpoints 1 to 15.
struct LibusbSilence {
  uint8_t bus;
  uint8_t address;
  uint32_t pipes;
};

// The timeout of the next call on a device.
unsigned LibusbTimeoutMs(const LibusbSilence& silence, uint8_t bus, uint8_t address);
// Takes in how a call on endpoint (0 for the control pipe) ended: its libusb result.
void NoteLibusbResult(LibusbSilence* silence, uint8_t bus, uint8_t address, uint8_t endpoint,
                      int result);

// Creates the one libusb context of the process. The driver's devices are those of vendorId; only
// a device with both ids that cannot be opened for lack of permission is kAccessDenied. False
// when libusb cannot start; the steps then find no device.
bool StartLibusbSteps(uint16_t vendorId, uint16_t productId);
// Closes any device still open and ends the context.
void StopLibusbSteps();
const DriverSteps& LibusbDriverSteps();

// What the waits sleep on. The descriptors through which libusb reports that the system's USB
// devices changed (its hotplug events, from udev); none when it cannot report changes, and a
// wait then wakes up every kLibusbFallbackWakeMs. Returns the count filled, at most max.
int LibusbWatchDescriptors(struct pollfd* fds, int max);
// Takes in what the descriptors reported, without blocking. True when a device of the vendor
// came or went since the last call. Opening and closing a device (every presence test does) also
// leaves the descriptors readable, with nothing to report; taken in here, they let a wait sleep.
bool LibusbTakeEvents();
bool LibusbReportsDeviceChanges();
// The longest sleep of a wait: with hotplug events only the waits' own time limits need it.
inline constexpr uint32_t kLibusbHotplugWakeMs = 500;
inline constexpr uint32_t kLibusbFallbackWakeMs = 100;
