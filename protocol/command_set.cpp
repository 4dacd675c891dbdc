#include "protocol/command_set.h"

#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"
#include "protocol/step_failure.h"

namespace {

// A request of the command set, sent as its row says: its direction, its value and its length.
// The data stage is the reply (IN) or the bytes to send (OUT); null where the row has none.
template <uint8_t kCode>
DriverResult In(uint16_t value, uint8_t* reply) {
  constexpr CommandRow row = Command(kCode);
  static_assert(row.direction == kDirectionIn);
  return SendVendorRequest(kDirectionIn, kCode, value, 0, row.length, reply);
}

// The link takes a writable buffer for both directions; what goes out is copied first, so the
// caller's bytes stay untouched whatever the driver does.
template <uint8_t kCode>
DriverResult Out(uint16_t value, const uint8_t* data) {
  constexpr CommandRow row = Command(kCode);
  static_assert(row.direction == kDirectionOut && row.length > 0);
  uint8_t copy[row.length];
  std::memcpy(copy, data, row.length);
  return SendVendorRequest(kDirectionOut, kCode, value, 0, row.length, copy);
}

// The reply buffer is cleared first, so a short or failed reply never shows stale bytes.
template <uint8_t kCode>
DriverResult QueryVersion(VersionWord* version) {
  static_assert(Command(kCode).length == sizeof(VersionWord));
  uint8_t reply[sizeof(VersionWord)] = {0, 0};
  const DriverResult result = In<kCode>(0, reply);
  *version = ReadLittleEndian16(reply);
  return result;
}

}  // namespace

const char* RequestName(uint8_t request) {
  const CommandRow* row = FindCommand(request);
  return row != nullptr ? row->name : "request";
}

DriverResult ReadCodeMemory(uint16_t address, uint8_t reply[kCodeMemoryReplySize]) {
  return In<kReadCodeMemory>(address, reply);
}

DriverResult WriteCodeMemory(uint16_t address, const uint8_t chunk[kCodeChunkSize]) {
  static_assert(Command(kWriteCodeMemory).length == kCodeChunkSize);
  return Out<kWriteCodeMemory>(address, chunk);
}

DriverResult EraseCodePage(uint16_t address) {
  uint8_t reply[Command(kEraseCodePage).length];
  return In<kEraseCodePage>(address, reply);
}

DriverResult RestartRecorder() {
  return In<kRestartRecorder>(0, nullptr);
}

DriverResult FirmwareLoadDone() {
  uint8_t reply[Command(kFirmwareLoadDone).length];
  return In<kFirmwareLoadDone>(0, reply);
}

DriverResult PostUpdateRequest() {
  uint8_t reply[Command(kPostUpdateRequest).length];
  return In<kPostUpdateRequest>(0, reply);
}

DriverResult GetSerialNumber(SerialNumber* serialNumber) {
  static_assert(Command(kGetSerialNumber).length == sizeof(serialNumber->bytes));
  return In<kGetSerialNumber>(0, serialNumber->bytes);
}

DriverResult SetSerialNumber(const SerialNumber& serialNumber) {
  static_assert(Command(kSetSerialNumber).length == sizeof(serialNumber.bytes));
  return Out<kSetSerialNumber>(0, serialNumber.bytes);
}

DriverResult ConfirmBootLoader(uint8_t* result) {
  static_assert(Command(kConfirmBootLoader).length == 1);
  return In<kConfirmBootLoader>(0, result);
}

DriverResult StorageEraseBlock(const uint8_t record[kStorageEraseRequestSize]) {
  static_assert(Command(kStorageEraseBlock).length == kStorageEraseRequestSize);
  return Out<kStorageEraseBlock>(0, record);
}

DriverResult StorageGetStatus(uint8_t* status) {
  static_assert(Command(kStorageGetStatus).length == 1);
  return In<kStorageGetStatus>(0, status);
}

DriverResult StoragePagesSetUp(uint8_t request, const uint8_t record[kStoragePageRequestSize]) {
  static_assert(Command(kStorageReadPages).length == kStoragePageRequestSize &&
                Command(kStorageWritePages).length == kStoragePageRequestSize);
  return request == kStorageWritePages ? Out<kStorageWritePages>(0, record)
                                       : Out<kStorageReadPages>(0, record);
}

VersionWord QueryFirmwareVersion() {
  VersionWord version = 0;
  return Succeeded(QueryVersion<kGetFirmwareVersion>(&version)) ? version : 0;
}

VersionWord QueryBootLoaderVersion(StepFailure* failure) {
  VersionWord version = 0;
  if (NoteRequest(failure, QueryVersion<kGetBootLoaderVersion>(&version), kGetBootLoaderVersion)) {
    return version;
  }
  return QueryFirmwareVersion() != 0 ? kFallbackBootLoaderVersion : 0;
}
