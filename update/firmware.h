// Firmware replacement and the serial-number upkeep that follows it.
#pragma once

#include "protocol/command_set.h"

inline constexpr int kSerialMarkerIndex = 5;
inline constexpr uint8_t kSerialMarkerW = 'W';
inline constexpr uint8_t kSerialMarkerX = 'X';

[[nodiscard]] bool ReplaceFirmware(const uint8_t* firmwareImage, RecorderIdentity* identity,
                                   VersionWord offeredVersion);
// recorderSerial: the field's 21 bytes as the recorder gave them, sent instead of the field when
// the text stays as it is.
void UpdateSerialNumber(SerialNumber* serialNumber, const SerialNumber& recorderSerial,
                        VersionWord currentVersion, VersionWord offeredVersion);
