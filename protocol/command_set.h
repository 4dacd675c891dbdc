// The recorder's vendor-request command set and the two version queries.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"
#include "protocol/step_failure.h"

inline constexpr uint8_t kReadCodeMemory = 0x20;
inline constexpr uint8_t kWriteCodeMemory = 0x21;
inline constexpr uint8_t kEraseCodePage = 0x22;
inline constexpr uint8_t kRestartRecorder = 0x23;
inline constexpr uint8_t kGetBootLoaderVersion = 0x24;
inline constexpr uint8_t kFirmwareLoadDone = 0x26;
inline constexpr uint8_t kPostUpdateRequest = 0xB1;
inline constexpr uint8_t kGetSerialNumber = 0xC1;
inline constexpr uint8_t kSetSerialNumber = 0xC2;
inline constexpr uint8_t kConfirmBootLoader = 0xC5;
inline constexpr uint8_t kGetFirmwareVersion = 0xC6;
inline constexpr uint8_t kStorageEraseBlock = 0xD1;
inline constexpr uint8_t kStorageGetStatus = 0xD2;
inline constexpr uint8_t kStorageReadPages = 0xE0;
inline constexpr uint8_t kStorageWritePages = 0xE1;

// Major version in the high byte, minor in the low byte; 0 means no version.
using VersionWord = uint16_t;

inline constexpr VersionWord kFallbackBootLoaderVersion = 0x0100;
inline constexpr VersionWord kCodeMemoryBootLoaderVersion = 0x0200;

inline constexpr int kSerialNumberSize = 21;
struct SerialNumber {
  uint8_t bytes[kSerialNumberSize];
};

// What the program learns of the recorder at the start of a run.
struct RecorderIdentity {
  VersionWord bootLoaderVersion;
  VersionWord firmwareVersion;
  // The serial number as a text: at most 20 characters and a zero byte, as the run shows it.
  SerialNumber serialNumber;
  // The bytes: all 21 as the recorder gave them. A serial number that the upkeep once lengthened
  // to 21 characters fills all of them, one more than the text keeps; these go back whenever the
  // upkeep leaves the text as it is, so that last character is never lost.
  SerialNumber serialBytesAsRead;
};

inline constexpr uint16_t kSerialCodeAddress = 0x2A00;  // first address behind the code pages
inline constexpr int kSerialOffsetInCodeReply = 7;
inline constexpr int kCodeMemoryReplySize = 64;

inline uint8_t MajorOf(VersionWord version) {
  return static_cast<uint8_t>(version >> 8);
}
inline uint8_t MinorOf(VersionWord version) {
  return static_cast<uint8_t>(version & 0xFF);
}

[[nodiscard]] VersionWord QueryFirmwareVersion();
// A failed GetBootLoaderVersion is kept in failure.
[[nodiscard]] VersionWord QueryBootLoaderVersion(StepFailure* failure);

// One function per request of the command set, each with the driver call's result. The callers
// decide which results count; one that is not examined is discarded visibly.
DriverResult ReadCodeMemory(uint16_t address, uint8_t reply[kCodeMemoryReplySize]);
DriverResult WriteCodeMemory(uint16_t address, const uint8_t chunk[64]);
// The 2-byte reply is dropped.
DriverResult EraseCodePage(uint16_t address);
DriverResult RestartRecorder();
// The 4-byte reply is dropped.
DriverResult FirmwareLoadDone();
DriverResult PostUpdateRequest();
// The reply lands in the field as it arrives.
DriverResult GetSerialNumber(SerialNumber* serialNumber);
DriverResult SetSerialNumber(const SerialNumber& serialNumber);
// The reply byte, when one arrives, replaces *result.
DriverResult ConfirmBootLoader(uint8_t* result);
DriverResult StorageEraseBlock(const uint8_t record[5]);
DriverResult StorageGetStatus(uint8_t* status);
// request: kStorageReadPages or kStorageWritePages, with the 19-byte page record.
DriverResult StoragePagesSetUp(uint8_t request, const uint8_t record[19]);
