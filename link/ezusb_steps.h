// The six driver steps on the EZ-USB general-purpose driver: a device name opened with
// CreateFileA for overlapped calls, one DeviceIoControl call per step, bounded in time and
// cancelled with CancelIoEx when it runs out, CloseHandle. Windows only.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"

// Driver control codes of the EZ-USB general-purpose driver.
inline constexpr uint32_t kIoctlGetDeviceDescriptor = 0x00222004;
inline constexpr uint32_t kIoctlVendorRequest = 0x00222059;
inline constexpr uint32_t kIoctlBulkRead = 0x0022204E;
inline constexpr uint32_t kIoctlBulkWrite = 0x00222051;

// The hints, written once a run; the program that shows them puts its name before them.
// When a device name of the driver exists but may not be opened:
inline constexpr char kEzUsbAccessDeniedHint[] =
    "a device of the EZ-USB driver is connected but access to it was denied; if it is "
    "the recorder, close any other program that uses it (or run the updater as a user who may use "
    "the device). The updater goes on by itself once it can open it.\n";
// When the system lists the recorder but the driver has no name for it:
inline constexpr char kEzUsbNotBoundHint[] =
    "the recorder is connected, but the EZ-USB driver is not installed or not bound to "
    "it; install the driver for the recorder (USB\\VID_10C4&PID_4511) in the Device Manager and "
    "plug the recorder in again.\n";

// A present USB device node with the recorder's hardware id, as the system lists it.
struct EzUsbNode {
  DeviceLocation location;  // its location path, or its parent hub and port; empty when unknown
};

// Fills at most max nodes; returns the count of present nodes with the recorder's ids (which may
// be more than max; max is at most 2). The system's own list unless a test has set another.
using EzUsbNodeLister = int (*)(EzUsbNode* nodes, int max);
void SetEzUsbNodeLister(EzUsbNodeLister lister);  // null: the system's list
int ListRecorderNodes(EzUsbNode* nodes, int max);

// Where the system reports every USB device that arrives or leaves, count gives the number of its
// reports so far: a search then reads a name's descriptor again only when a report came since it
// was last read, or the name failed to open in between; otherwise it takes the one it read
// before, and a recorder that hangs costs a search nothing. Null (the default, and where the
// system does not report changes): every search reads every descriptor.
void SetEzUsbChangeCount(uint32_t (*count)());

// When the system lists no single USB device node with the recorder's ids as the update begins:
inline constexpr char kEzUsbPlaceUnknownHint[] =
    "where the recorder is connected cannot be told (the system lists no single USB device node "
    "with its ids): a recorder plugged in while this one restarts could not be told apart from "
    "it. Keep only this recorder connected until the update is done.\n";

// The cause behind a system error code of a failed driver call.
DriverResult EzUsbResultOfError(uint32_t error);

const DriverSteps& EzUsbDriverSteps();
