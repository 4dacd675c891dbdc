// What the device does with a request that the command set allows: refuse it when its state does
// not take it, or carry it out and reply; and the storage transfers that a set-up request
// announces.
#pragma once

#include <cstdint>

#include "sim/sim_device.h"

// Why the device's state refuses a request that the command set allows, or null.
const char* SimStateRefusal(const SimDevice& device, uint8_t request, uint16_t value);
// Carries out one request that the command set and the device's state allow: data holds the
// bytes sent (OUT) or takes the reply (IN), up to length. Returns why it is refused, or null with
// the size of the reply in replied.
const char* SimDeviceAnswer(SimDevice* device, uint8_t request, uint16_t value, uint8_t* data,
                            uint16_t length, uint16_t* replied);
// One bulk transfer on a pipe: a piece of the transfer announced last, moved between buffer and
// storage (writing clears bits only), one byte less when shortByOne. Returns why it is not
// served, or null with the bytes moved in moved; a transfer that does not fit ends the announced
// one.
const char* SimStorageTransfer(SimDevice* device, bool read, uint32_t pipe, uint8_t* buffer,
                               uint32_t length, bool shortByOne, uint32_t* moved);
