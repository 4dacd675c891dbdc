// Firmware replacement and the serial-number upkeep that follows it.
#pragma once

#include "protocol/command_set.h"
#include "update/images.h"
#include "update/write_hold.h"

inline constexpr int kSerialMarkerIndex = 5;
inline constexpr uint8_t kSerialMarkerW = 'W';
inline constexpr uint8_t kSerialMarkerX = 'X';

// Writes images.firmwareImage, installs it and keeps the serial number up to date, then shows the
// outcome (kept in report). The write is held from the first change to the recorder until then.
[[nodiscard]] bool ReplaceFirmware(const UpdateImages& images, RecorderIdentity* identity,
                                   ShowStepOutcome showOutcome, StepReport* report);
// serialBytesAsRead: the field's 21 bytes as the recorder gave them, sent instead of the field when
// the text stays as it is. It writes the recorder, so only under a write hold.
void UpdateSerialNumber(const WriteHold& held, SerialNumber* serialNumber,
                        const SerialNumber& serialBytesAsRead, VersionWord currentVersion,
                        VersionWord offeredVersion);
