// The six driver steps beneath the link. Each driver (the simulated recorder, libusb, the EZ-USB
// general-purpose driver) provides one table; the program picks one when it starts.
#pragma once

#include <cstdint>

using DriverHandle = intptr_t;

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
    kOther,
};

[[nodiscard]] inline bool Succeeded(DriverResult result) {
  return result == DriverResult::kOk;
}

// The cause in a few words, for a line on standard error: "refused by the recorder".
const char* DescribeDriverResult(DriverResult result);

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
};

void SetDriverSteps(const DriverSteps* steps);
const DriverSteps& Driver();
