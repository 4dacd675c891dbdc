// The six driver steps beneath the link. Each driver (the simulated recorder, libusb, the EZ-USB
// general-purpose driver) provides one table; the program picks one when it starts.
#pragma once

#include <cstddef>
#include <cstdint>

using DriverHandle = intptr_t;

// Every driver call waits at most this long for its answer; a call that runs out of time has
// failed (kTimedOut).
inline constexpr uint32_t kDriverCallLimitMs = 5000;
// A recorder that has stopped answering stays on the bus, and the procedures go on sending to it.
// Once a call on a pipe of a device has run out of time, every call on that device waits only
// this long, until a call on that pipe is answered again; a recorder that comes back from a
// restart is a new device and gets the full time.
inline constexpr uint32_t kSilentDriverCallLimitMs = 100;

// Where a device sits on the bus, as text that stays the same while the device is re-enumerated
// on the same port: on Linux its bus and port path, on Windows the system's location path of its
// device node.
inline constexpr size_t kDeviceLocationSize = 256;
struct DeviceLocation {
  char text[kDeviceLocationSize];
};

inline constexpr uint32_t kDescriptorSize = 18;
inline constexpr uint32_t kVendorRequestBlockSize = 10;
inline constexpr uint32_t kPipeBlockSize = 4;

// How a driver step ended. A step that failed says why, as far as its driver can tell, so that the
// cause reaches the user instead of being lost where it is known.
enum class [[nodiscard]] DriverResult : uint8_t{
    kOk,
    kRefused,           // the recorder answered with a refusal (a stalled request)
    kTimedOut,          // no answer within the driver's time
    kGone,              // no device (any longer) under the name, or it left during the call
    kAccessDenied,      // the recorder is there but the system does not let the program open it
    kShort,             // a transfer moved fewer bytes than it had to
    kSeveralRecorders,  // the link's own: more than one recorder is connected, none is taken
    kNotBound,          // the system lists the recorder, but the driver has no device name for it
    kPlaceUnknown,      // for a hint only: where the recorder sits cannot be told
    kOther,
};

[[nodiscard]] inline bool Succeeded(DriverResult result) {
  return result == DriverResult::kOk;
}

struct DriverSteps {
  // Opens a device name such as "\\.\ezusb-3"; kGone when nothing is there.
  DriverResult (*open)(const char* deviceName, DriverHandle* handle);
  // Reads the 18-byte standard device descriptor into descriptor.
  DriverResult (*readDescriptor)(DriverHandle handle, uint8_t* descriptor);
  // One vendor control request; block is the 10-byte VendorRequestBlock, buffer holds length
  // bytes (to send for OUT, for the reply for IN) and is null when length is 0.
  DriverResult (*vendorRequest)(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                                uint16_t length);
  // One bulk transfer; pipeBlock is the 4-byte PipeBlock; done receives the count moved.
  DriverResult (*bulkRead)(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                           uint32_t length, uint32_t* done);
  DriverResult (*bulkWrite)(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                            uint32_t length, uint32_t* done);
  void (*close)(DriverHandle handle);
  // Optional (null where the driver cannot tell). Where the open device sits on the bus; false
  // when the system cannot tell.
  bool (*locate)(DriverHandle handle, DeviceLocation* location);
  // Optional. Why a search found no recorder under any device name: kNotBound when the system
  // lists it all the same (its driver is not installed, or not bound to it); otherwise kGone.
  DriverResult (*explainAbsence)();
  // Optional. What to do when the recorder is there but cannot be reached (kAccessDenied,
  // kNotBound), or when where it sits cannot be told although the driver tells places
  // (kPlaceUnknown), ending with a line feed; the program's name goes before it on standard
  // error. Null when there is nothing to say.
  const char* (*hintFor)(DriverResult why);
};

void SetDriverSteps(const DriverSteps* steps);
const DriverSteps& Driver();
