#include "link/ezusb_steps.h"

#include <windows.h>

#include "link/driver_link.h"

namespace {

HANDLE ToHandle(DriverHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The cause behind the system's error code of a failed call.
DriverResult ResultOfLastError() {
  switch (GetLastError()) {
    case ERROR_SEM_TIMEOUT:
      return DriverResult::kTimedOut;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
      return DriverResult::kGone;
    case ERROR_GEN_FAILURE:  // how the driver reports a stalled request
      return DriverResult::kRefused;
    default:
      return DriverResult::kOther;
  }
}

// One synchronous driver call (no overlapped structure); bytes receives the driver's count.
DriverResult Control(DriverHandle handle, uint32_t code, const uint8_t* input, uint32_t inputSize,
                     uint8_t* output, uint32_t outputSize, DWORD* bytes) {
  if (DeviceIoControl(ToHandle(handle), code, const_cast<uint8_t*>(input), inputSize, output,
                      outputSize, bytes, nullptr) != FALSE) {
    return DriverResult::kOk;
  }
  return ResultOfLastError();
}

// A name that cannot be opened, for whatever reason, holds no device for the search.
DriverResult Open(const char* deviceName, DriverHandle* handle) {
  const HANDLE device =
      CreateFileA(deviceName, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return DriverResult::kGone;
  *handle = reinterpret_cast<DriverHandle>(device);
  return DriverResult::kOk;
}

// The same 18-byte buffer goes in and comes back with the descriptor.
DriverResult ReadDescriptor(DriverHandle handle, uint8_t* descriptor) {
  DWORD bytes = 0;
  return Control(handle, kIoctlGetDeviceDescriptor, descriptor, kDescriptorSize, descriptor,
                 kDescriptorSize, &bytes);
}

// The data buffer is the call's output in both directions; for OUT it holds the bytes to send.
DriverResult VendorRequest(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                           uint16_t length) {
  DWORD bytes = 0;
  return Control(handle, kIoctlVendorRequest, block, kVendorRequestBlockSize, buffer, length,
                 &bytes);
}

DriverResult Bulk(DriverHandle handle, uint32_t code, const uint8_t* pipeBlock, uint8_t* buffer,
                  uint32_t length, uint32_t* done) {
  DWORD bytes = 0;
  const DriverResult result =
      Control(handle, code, pipeBlock, kPipeBlockSize, buffer, length, &bytes);
  *done = bytes;
  return result;
}

DriverResult BulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                      uint32_t length, uint32_t* done) {
  return Bulk(handle, kIoctlBulkRead, pipeBlock, buffer, length, done);
}

DriverResult BulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                       uint32_t length, uint32_t* done) {
  return Bulk(handle, kIoctlBulkWrite, pipeBlock, buffer, length, done);
}

void Close(DriverHandle handle) {
  CloseHandle(ToHandle(handle));
}

}  // namespace

const DriverSteps& EzUsbDriverSteps() {
  static const DriverSteps kSteps = {Open,     ReadDescriptor, VendorRequest,
                                     BulkRead, BulkWrite,      Close};
  return kSteps;
}
