/*
 * Stands in for the program's driver steps. One file-scope ScriptedDriver holds the scripted
 * devices and the queued answers. Each step function logs a ScriptedCall into it and then answers
 * from it. InstallScriptedDriver resets that state and points the driver table at these functions.
 * Tests read calls, Count and openHandles afterwards. Because the state is global, there is only
 * one script at a time, and each install discards the previous script and its log.
 */
#include "tests/support/scripted_driver.h"

#include "link/records.h"

#include <cstdio>
#include <cstring>

namespace {

ScriptedDriver gDriver;

DriverResult Open(const char* name, DriverHandle* handle) {
  const int digit = name[std::strlen(name) - 1] - '0';
  // The call is logged before any check, so opens that fail still count in Count("open").
  gDriver.calls.push_back({"open", digit, {}, 0, false});
  if (digit < 0 || digit >= static_cast<int>(gDriver.devices.size())) return DriverResult::kGone;
  ScriptedDevice& device = gDriver.devices[static_cast<size_t>(digit)];
  // The checks run in this order: the device's scripted result, then its own presence queue, then
  // the driver-wide queue for device 0. A queue value is taken only when the open gets that far.
  if (!Succeeded(device.opens)) return device.opens;
  if (!device.presence.empty()) {
    const bool present = device.presence.front();
    device.presence.pop_front();
    if (!present) return DriverResult::kGone;
  }
  if (digit == 0 && !gDriver.presence.empty()) {
    const bool present = gDriver.presence.front();
    gDriver.presence.pop_front();
    if (!present) return DriverResult::kGone;
  }
  *handle = digit;
  // Only successful opens add to openHandles, and each Close takes one away, so a test can check
  // that it returns to 0.
  gDriver.openHandles++;
  return DriverResult::kOk;
}

DriverResult Descriptor(DriverHandle handle, uint8_t* descriptor) {
  gDriver.calls.push_back({"descriptor", static_cast<int>(handle), {}, 18, false});
  const ScriptedDevice& device = gDriver.devices[static_cast<size_t>(handle)];
  // Only the length, the type and the ids are set. The ids are little-endian at bytes 8 to 11, so
  // vendorId 0x10C4 gives 0xC4, 0x10. descriptorBytes sets how much of the 18 bytes is copied.
  uint8_t full[18] = {18, 1};
  full[8] = static_cast<uint8_t>(device.vendorId);
  full[9] = static_cast<uint8_t>(device.vendorId >> 8);
  full[10] = static_cast<uint8_t>(device.productId);
  full[11] = static_cast<uint8_t>(device.productId >> 8);
  std::memcpy(descriptor, full, device.descriptorBytes);
  // The bytes are copied even when the result is kOther.
  return device.descriptorOk ? DriverResult::kOk : DriverResult::kOther;
}

DriverResult Vendor(DriverHandle handle, const uint8_t* block, uint8_t* buffer, uint16_t length) {
  gDriver.calls.push_back({"vendor", static_cast<int>(handle),
                           std::vector<uint8_t>(block, block + 10), length, buffer == nullptr});
  // Reply bytes go only into the buffer of a successful IN request. The copy is capped at length:
  // a 30-byte reply with length 21 copies 21 bytes.
  if (Succeeded(gDriver.vendorResult) &&
      UnpackVendorRequestBlock(block).direction == kDirectionIn && buffer != nullptr) {
    const size_t n = gDriver.vendorReply.size() < length ? gDriver.vendorReply.size() : length;
    if (n > 0) std::memcpy(buffer, gDriver.vendorReply.data(), n);
  }
  return gDriver.vendorResult;
}

DriverResult Bulk(const char* step, DriverHandle handle, const uint8_t* pipeBlock, uint32_t length,
                  uint32_t* done) {
  gDriver.calls.push_back({step, static_cast<int>(handle),
                           std::vector<uint8_t>(pipeBlock, pipeBlock + 4), length, false});
  // With no queued results, every transfer succeeds and reports the full length as done.
  ScriptedBulkResult result = {DriverResult::kOk, length};
  if (!gDriver.bulkResults.empty()) {
    result = gDriver.bulkResults.front();
    gDriver.bulkResults.pop_front();
  }
  *done = result.done;
  return result.result;
}

DriverResult BulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t*, uint32_t length,
                      uint32_t* done) {
  return Bulk("bulk-read", handle, pipeBlock, length, done);
}

DriverResult BulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t*, uint32_t length,
                       uint32_t* done) {
  return Bulk("bulk-write", handle, pipeBlock, length, done);
}

void Close(DriverHandle handle) {
  gDriver.calls.push_back({"close", static_cast<int>(handle), {}, 0, false});
  gDriver.openHandles--;
}

bool Locate(DriverHandle handle, DeviceLocation* location) {
  gDriver.calls.push_back({"locate", static_cast<int>(handle), {}, 0, false});
  const std::string& where = gDriver.devices[static_cast<size_t>(handle)].location;
  // An empty location makes the lookup fail. Otherwise snprintf cuts the text to fit the buffer.
  if (where.empty()) return false;
  std::snprintf(location->text, sizeof(location->text), "%s", where.c_str());
  return true;
}

DriverResult ScriptedExplainAbsence() {
  gDriver.calls.push_back({"absence", -1, {}, 0, false});
  return gDriver.absence;
}

const char* ScriptedHintFor(DriverResult why) {
  if (why == DriverResult::kAccessDenied) return kScriptedAccessDeniedHint;
  if (why == DriverResult::kNotBound) return kScriptedNotBoundHint;
  // kPlaceUnknown gets a hint only when hintsPlaceUnknown is set. Any other result gets none.
  if (why == DriverResult::kPlaceUnknown && gDriver.hintsPlaceUnknown) {
    return kScriptedPlaceUnknownHint;
  }
  return nullptr;
}

const DriverSteps kSteps = {.open = Open,
                            .readDescriptor = Descriptor,
                            .vendorRequest = Vendor,
                            .bulkRead = BulkRead,
                            .bulkWrite = BulkWrite,
                            .close = Close,
                            .locate = Locate,
                            .explainAbsence = ScriptedExplainAbsence,
                            .hintFor = ScriptedHintFor};

}  // namespace

int ScriptedDriver::Count(const std::string& step) const {
  int count = 0;
  for (const ScriptedCall& call : calls) count += call.step == step;
  return count;
}

ScriptedDriver& InstallScriptedDriver() {
  // Assigning a fresh ScriptedDriver clears the devices, the log, the queues and the counters
  // before the table is installed.
  gDriver = ScriptedDriver{};
  SetDriverSteps(&kSteps);
  return gDriver;
}
