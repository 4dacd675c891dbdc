#include "protocol/command_set.h"

#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"
#include "protocol/step_failure.h"

namespace {

DriverResult In(uint8_t request, uint16_t value, uint16_t length, uint8_t* reply) {
  return SendVendorRequest(kDirectionIn, request, value, 0, length, reply);
}

// The reply buffer is cleared first, so a short or failed reply never shows stale bytes.
DriverResult QueryVersion(uint8_t request, VersionWord* version) {
  uint8_t reply[2] = {0, 0};
  const DriverResult result = In(request, 0, sizeof(reply), reply);
  *version = ReadLittleEndian16(reply);
  return result;
}

// The link takes a writable buffer for both directions; what goes out is copied first, so the
// caller's bytes stay untouched whatever the driver does.
template <uint16_t kLength>
DriverResult Out(uint8_t request, uint16_t value, const uint8_t* data) {
  uint8_t copy[kLength];
  std::memcpy(copy, data, kLength);
  return SendVendorRequest(kDirectionOut, request, value, 0, kLength, copy);
}

}  // namespace

DriverResult ReadCodeMemory(uint16_t address, uint8_t reply[kCodeMemoryReplySize]) {
  return In(kReadCodeMemory, address, kCodeMemoryReplySize, reply);
}

DriverResult WriteCodeMemory(uint16_t address, const uint8_t chunk[64]) {
  return Out<64>(kWriteCodeMemory, address, chunk);
}

DriverResult EraseCodePage(uint16_t address) {
  uint8_t reply[2];
  return In(kEraseCodePage, address, sizeof(reply), reply);
}

DriverResult RestartRecorder() {
  return In(kRestartRecorder, 0, 0, nullptr);
}

DriverResult FirmwareLoadDone() {
  uint8_t reply[4];
  return In(kFirmwareLoadDone, 0, sizeof(reply), reply);
}

DriverResult PostUpdateRequest() {
  uint8_t reply[4];
  return In(kPostUpdateRequest, 0, sizeof(reply), reply);
}

DriverResult GetSerialNumber(SerialNumber* serialNumber) {
  return In(kGetSerialNumber, 0, kSerialNumberSize, serialNumber->bytes);
}

DriverResult SetSerialNumber(const SerialNumber& serialNumber) {
  return Out<kSerialNumberSize>(kSetSerialNumber, 0, serialNumber.bytes);
}

DriverResult ConfirmBootLoader(uint8_t* result) {
  return In(kConfirmBootLoader, 0, 1, result);
}

DriverResult StorageEraseBlock(const uint8_t record[5]) {
  return Out<5>(kStorageEraseBlock, 0, record);
}

DriverResult StorageGetStatus(uint8_t* status) {
  return In(kStorageGetStatus, 0, 1, status);
}

DriverResult StoragePagesSetUp(uint8_t request, const uint8_t record[19]) {
  return Out<19>(request, 0, record);
}

VersionWord QueryFirmwareVersion() {
  VersionWord version = 0;
  return Succeeded(QueryVersion(kGetFirmwareVersion, &version)) ? version : 0;
}

VersionWord QueryBootLoaderVersion(StepFailure* failure) {
  VersionWord version = 0;
  if (NoteRequest(failure, QueryVersion(kGetBootLoaderVersion, &version), kGetBootLoaderVersion)) {
    return version;
  }
  return QueryFirmwareVersion() != 0 ? kFallbackBootLoaderVersion : 0;
}
