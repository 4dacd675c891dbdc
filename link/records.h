// Byte-exact driver records, packed little-endian whatever the host's byte order.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"
#include "platform/byte_order.h"

inline constexpr uint8_t kDirectionOut = 0;
inline constexpr uint8_t kDirectionIn = 1;
inline constexpr uint8_t kVendorRequestKind = 2;
inline constexpr uint8_t kDeviceRecipient = 0;

// The 10-byte record handed to the driver with every vendor request. Direction, kind and
// recipient are the USB codes of the three parts of a request-type byte.
struct VendorRequestBlock {
  uint8_t direction;    // byte 0: kDirectionOut or kDirectionIn
  uint8_t requestKind;  // byte 1: kVendorRequestKind
  uint8_t recipient;    // byte 2: kDeviceRecipient
  uint8_t reserved;     // byte 3: 0
  uint8_t request;      // byte 4: the request code
  uint8_t unused;       // byte 5: 0
  uint16_t value;       // bytes 6-7
  uint16_t index;       // bytes 8-9
};

// The block of every request the updater sends: a vendor request to the device.
VendorRequestBlock VendorRequestToDevice(uint8_t direction, uint8_t request, uint16_t value,
                                         uint16_t index);
// The block of a USB set-up packet's fields, as a driver would be handed it.
VendorRequestBlock VendorRequestOfSetup(uint8_t requestType, uint8_t request, uint16_t value,
                                        uint16_t index);
void PackVendorRequestBlock(const VendorRequestBlock& fields,
                            uint8_t block[kVendorRequestBlockSize]);
VendorRequestBlock UnpackVendorRequestBlock(const uint8_t block[kVendorRequestBlockSize]);
// The request-type byte of a set-up packet; false when a field does not fit its bits.
bool RequestTypeOf(const VendorRequestBlock& fields, uint8_t* requestType);

void PackPipeBlock(uint8_t pipe, uint8_t block[kPipeBlockSize]);
uint32_t UnpackPipeBlock(const uint8_t block[kPipeBlockSize]);
