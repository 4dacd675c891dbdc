#include "sim/sim_driver_steps.h"

#include <cstring>
#include <vector>

#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "sim/recorder.h"
#include "sim/sim_command_rules.h"
#include "sim/sim_device_answers.h"
#include "sim/sim_run.h"

namespace {

// The driver's vendor request block: direction, request type, recipient, a zero byte, request,
// a zero byte, then value and index, little-endian.
constexpr size_t kBlockDirection = 0;
constexpr size_t kBlockType = 1;
constexpr size_t kBlockRecipient = 2;
constexpr size_t kBlockZeroA = 3;
constexpr size_t kBlockRequest = 4;
constexpr size_t kBlockZeroB = 5;
constexpr size_t kBlockValue = 6;
constexpr size_t kBlockIndex = 8;
constexpr uint8_t kVendorRequestType = 2;
constexpr uint8_t kDeviceRecipient = 0;

// The standard device descriptor of every device on the bus: USB 2.0, control packets of 64
// bytes, one configuration; each device puts its ids at their offsets, little-endian.
constexpr uint8_t kDescriptor[kDescriptorSize] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0,
                                                  0,  0, 0,    0,    0, 0, 0, 0,  1};
constexpr size_t kDescriptorVendorId = 8;
constexpr size_t kDescriptorProductId = 10;

bool RecorderSlot(DriverHandle handle) {
  return SimIsRecorderSlot(ActiveSimRecorder()->bus.slots[handle]);
}

// The slot that a device name ends in, or -1.
int SlotOfName(const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0) return -1;
  const int slot = name[length - 1] - '0';
  return slot >= 0 && slot < kSimSlotCount ? slot : -1;
}

DriverResult SimOpen(const char* name, DriverHandle* handle) {
  SimRecorder* active = ActiveSimRecorder();
  active->log.driverCalls++;
  active->log.opens++;
  const int slot = SlotOfName(name);
  if (slot < 0 || active->bus.slots[slot] == SimSlot::kEmpty) return DriverResult::kGone;
  if (RecorderSlot(slot)) {
    SimRecorder* r = SimRecorderAt(slot);
    if (!SimFoundByOpen(&r->presence)) {
      r->log.presenceTests++;
      return DriverResult::kGone;
    }
    SimLogOpened(&r->log);
  }
  *handle = slot;
  active->log.openHandles++;
  return DriverResult::kOk;
}

DriverResult SimReadDescriptor(DriverHandle handle, uint8_t* descriptor) {
  SimExchangeLog& log = ActiveSimRecorder()->log;
  log.driverCalls++;
  log.descriptorReads++;
  const bool recorder = RecorderSlot(handle);
  std::memcpy(descriptor, kDescriptor, kDescriptorSize);
  WriteLittleEndian16(recorder ? kVendorId : kSimOtherVendorId, descriptor + kDescriptorVendorId);
  WriteLittleEndian16(recorder ? kProductId : kSimOtherProductId,
                      descriptor + kDescriptorProductId);
  return DriverResult::kOk;
}

void Log(SimRecorder* r, SimExchange exchange) {
  r->log.exchanges.push_back(std::move(exchange));
  SimAfterExchange();
}

// What the driver of a real recorder would report for an exchange that failed: a recorder that
// left the bus is gone, one that refused (or had a failure injected) stalled the request.
DriverResult ResultOfReason(const char* reason, SimFaultKind fault) {
  if (reason == nullptr) return DriverResult::kOk;
  return fault == SimFaultKind::kUnplug ? DriverResult::kGone : DriverResult::kRefused;
}

SimExchange VendorExchange(const uint8_t* block, uint16_t length) {
  SimExchange exchange{};
  exchange.op = SimExchange::kVendor;
  exchange.direction = block[kBlockDirection];
  exchange.request = block[kBlockRequest];
  exchange.value = ReadLittleEndian16(block + kBlockValue);
  exchange.index = ReadLittleEndian16(block + kBlockIndex);
  exchange.length = length;
  return exchange;
}

// Why a request that the fault plan lets through is refused before its data stage: by a recorder
// that is shutting down, by its block's form, by the command set, or by the device's state.
const char* Refusal(const SimRecorder& r, const uint8_t* block, const uint8_t* buffer,
                    const SimExchange& e) {
  if (r.presence.restarting) return "restarting";
  const bool wellFormed = block[kBlockType] == kVendorRequestType &&
                          block[kBlockRecipient] == kDeviceRecipient && block[kBlockZeroA] == 0 &&
                          block[kBlockZeroB] == 0 && (e.length == 0 || buffer != nullptr);
  if (!wellFormed) return "malformed request block";
  const uint16_t length = static_cast<uint16_t>(e.length);
  if (const char* reason = SimCommandSetRefusal(e.direction, e.request, e.value, e.index, length))
    return reason;
  return SimStateRefusal(r.device, e.request, e.value);
}

// The data stage of an OUT request, logged as sent. With a source, it comes only to a request
// that nothing refused before it; one that never comes refuses the request.
const char* ReceiveDataStage(const char* reason, uint8_t* buffer, SimExchange* exchange) {
  const bool in = exchange->direction == kDirectionIn;
  const uint16_t length = static_cast<uint16_t>(exchange->length);
  const SimOutDataSource source = WiredSimRun()->outDataSource;
  bool dataHere = source == nullptr;
  if (reason == nullptr && !dataHere && !in && length > 0) {
    dataHere = source(buffer, length);
    if (!dataHere) reason = "data stage lost";
  }
  if (!in && buffer != nullptr && dataHere) exchange->data.assign(buffer, buffer + length);
  return reason;
}

// The device answers; a short fault takes a byte off its reply. The reply goes to a scratch copy
// first, so a refused request leaves the caller's buffer.
const char* DeviceAnswers(SimDevice* device, SimFaultKind fault, uint8_t* buffer,
                          SimExchange* exchange) {
  const bool in = exchange->direction == kDirectionIn;
  const uint16_t length = static_cast<uint16_t>(exchange->length);
  std::vector<uint8_t> scratch(buffer != nullptr ? buffer : nullptr,
                               buffer != nullptr ? buffer + length : nullptr);
  uint16_t replied = 0;
  const char* reason =
      SimDeviceAnswer(device, exchange->request, exchange->value,
                      scratch.empty() ? nullptr : scratch.data(), length, &replied);
  if (reason != nullptr) return reason;
  if (buffer == nullptr) replied = 0;  // nothing can come back without a buffer (length 0)
  if (in) {
    if (fault == SimFaultKind::kShort && replied > 0) replied--;
    if (replied > 0) std::memcpy(buffer, scratch.data(), replied);
    exchange->data.assign(scratch.begin(), scratch.begin() + replied);
  }
  exchange->done = in ? replied : length;
  return nullptr;
}

// A restart that the exchange caused, unless the fault plan withholds it: the recorder then
// stays on the bus as it was.
void LeaveIfDue(SimRecorder* r, SimFaultKind fault) {
  if (!r->device.leaveAfterReply) return;
  r->device.leaveAfterReply = false;
  if (SimRestartHappens(&r->faults, fault)) SimLeaveForRestart(r);
}

DriverResult SimVendorRequest(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                              uint16_t length) {
  ActiveSimRecorder()->log.driverCalls++;
  if (!RecorderSlot(handle)) return DriverResult::kRefused;
  SimRecorder* r = SimRecorderAt(handle);
  SimExchange exchange = VendorExchange(block, length);
  r->log.openIdle = false;
  r->device.bulkPending = false;  // any request between a set-up and its transfer cancels it
  const bool in = exchange.direction == kDirectionIn;
  const SimFaultKind fault = SimFaultAt(r->faults, SimNextExchangeNumber(r->log));
  const char* reason = SimVendorFault(&r->faults, fault, exchange.request, in, &r->presence);
  if (reason == nullptr) reason = Refusal(*r, block, buffer, exchange);
  reason = ReceiveDataStage(reason, buffer, &exchange);
  if (reason == nullptr) reason = SimRecordRefusal(exchange.request, buffer);
  if (reason == nullptr) reason = DeviceAnswers(&r->device, fault, buffer, &exchange);
  exchange.ok = reason == nullptr;
  exchange.reason = reason;
  Log(r, std::move(exchange));
  LeaveIfDue(r, fault);
  return ResultOfReason(reason, fault);
}

DriverResult SimBulk(DriverHandle handle, bool read, const uint8_t* pipeBlock, uint8_t* buffer,
                     uint32_t length, uint32_t* done) {
  ActiveSimRecorder()->log.driverCalls++;
  if (!RecorderSlot(handle)) return DriverResult::kRefused;
  SimRecorder* r = SimRecorderAt(handle);
  SimExchange exchange{};
  exchange.op = read ? SimExchange::kBulkRead : SimExchange::kBulkWrite;
  const uint32_t pipe = ReadLittleEndian32(pipeBlock);
  exchange.pipe = static_cast<uint8_t>(pipe);
  exchange.length = length;
  r->log.openIdle = false;
  const SimFaultKind fault = SimFaultAt(r->faults, SimNextExchangeNumber(r->log));
  const char* reason = SimBulkFault(fault, &r->presence);
  if (reason == nullptr && r->presence.restarting) reason = "restarting";
  uint32_t moved = 0;
  if (reason == nullptr)
    reason = SimStorageTransfer(&r->device, read, pipe, buffer, length,
                                fault == SimFaultKind::kShort, &moved);
  exchange.ok = reason == nullptr;
  exchange.reason = reason;
  exchange.done = moved;
  *done = moved;
  Log(r, std::move(exchange));
  return ResultOfReason(reason, fault);
}

DriverResult SimBulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                         uint32_t length, uint32_t* done) {
  return SimBulk(handle, true, pipeBlock, buffer, length, done);
}

DriverResult SimBulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                          uint32_t length, uint32_t* done) {
  return SimBulk(handle, false, pipeBlock, buffer, length, done);
}

void SimClose(DriverHandle handle) {
  SimRecorder* active = ActiveSimRecorder();
  active->log.driverCalls++;
  active->log.openHandles--;
  if (RecorderSlot(handle)) SimLogClosed(&SimRecorderAt(handle)->log);
}

// The model's recorders sit nowhere in particular: slots are all it has, and a device name is a
// slot, so the link keeps no location for them (as for the EZ-USB driver's names).
const DriverSteps kSimDriverSteps = {.open = SimOpen,
                                     .readDescriptor = SimReadDescriptor,
                                     .vendorRequest = SimVendorRequest,
                                     .bulkRead = SimBulkRead,
                                     .bulkWrite = SimBulkWrite,
                                     .close = SimClose,
                                     .locate = nullptr,
                                     .explainAbsence = nullptr,
                                     .hintFor = nullptr};

}  // namespace

const DriverSteps& SimDriverSteps() {
  return kSimDriverSteps;
}
