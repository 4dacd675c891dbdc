// The six driver steps beneath the link. Each driver (the simulated recorder, libusb, the EZ-USB
// general-purpose driver) provides one table; the program picks one when it starts.
#pragma once

#include <cstdint>

using DriverHandle = intptr_t;

inline constexpr uint32_t kDescriptorSize = 18;
inline constexpr uint32_t kVendorRequestBlockSize = 10;
inline constexpr uint32_t kPipeBlockSize = 4;

struct DriverSteps {
  // Opens a device name such as "\\.\ezusb-3"; false when it cannot be opened.
  bool (*open)(const char* deviceName, DriverHandle* handle);
  // Reads the 18-byte standard device descriptor into descriptor.
  bool (*readDescriptor)(DriverHandle handle, uint8_t* descriptor);
  // One vendor control request; block is the 10-byte VendorRequestBlock, buffer holds length
  // bytes (to send for OUT, for the reply for IN) and is null when length is 0.
  bool (*vendorRequest)(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                        uint16_t length);
  // One bulk transfer; pipeBlock is the 4-byte PipeBlock; done receives the count moved.
  bool (*bulkRead)(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer, uint32_t length,
                   uint32_t* done);
  bool (*bulkWrite)(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer, uint32_t length,
                    uint32_t* done);
  void (*close)(DriverHandle handle);
};

void SetDriverSteps(const DriverSteps* steps);
const DriverSteps& Driver();
