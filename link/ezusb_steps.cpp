#include "link/ezusb_steps.h"

// setupapi.h and cfgmgr32.h need the types of windows.h first.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"

namespace {

constexpr int kMaxOpen = 4;     // the link holds at most two devices at a time; a few spare records
constexpr int kSlotCount = 10;  // the digits of the device names

struct OpenDevice {
  HANDLE file;  // nullptr when the record is free
  HANDLE done;  // the event of the record's overlapped calls, made once and kept
  int slot;     // the digit of the device name
};

OpenDevice gOpen[kMaxOpen] = {};

// The pipes of the device under one name whose last call ran out of time: bit 0 the control pipe,
// bits 1 to 15 the write pipes, bits 17 to 31 the read pipes. A name whose device left the bus
// starts afresh: what comes back under it has been enumerated anew.
struct Silence {
  int slot;
  uint32_t pipes;
};
Silence gSilence = {-1, 0};

// The descriptor last read under each name, kept while the system reports no change of the USB
// devices since (the count of its reports, read through gChangeCount) and the name keeps opening:
// a search then reads it here instead of asking the device again. Nothing is kept where the
// system does not report changes (gChangeCount null).
struct KeptDescriptor {
  uint32_t changesAt;
  bool kept;
  uint8_t bytes[kDescriptorSize];
};
KeptDescriptor gKept[kSlotCount] = {};
uint32_t (*gChangeCount)() = nullptr;

EzUsbNodeLister gNodeLister = nullptr;
constexpr int kKeptNodes = 2;  // the callers need to know one node from more
constexpr ULONGLONG kNodeListReuseMs = 100;

constexpr uint32_t kControlPipe = 1;

uint32_t BulkPipeBit(bool read, const uint8_t* pipeBlock) {
  const uint32_t number = UnpackPipeBlock(pipeBlock) % 15 + 1;
  return 1u << (read ? 16 + number : number);
}

int SlotOfName(const char* deviceName) {
  const size_t length = std::strlen(deviceName);
  const char last = length == 0 ? '\0' : deviceName[length - 1];
  return last >= '0' && last <= '9' ? last - '0' : -1;
}

OpenDevice* Record(DriverHandle handle) {
  if (handle < 1 || handle > kMaxOpen) return nullptr;
  OpenDevice* record = &gOpen[handle - 1];
  return record->file != nullptr ? record : nullptr;
}

DWORD LimitFor(int slot) {
  return gSilence.slot == slot && gSilence.pipes != 0 ? kSilentDriverCallLimitMs
                                                      : kDriverCallLimitMs;
}

// Takes in how a call to the recorder ended. A descriptor read that runs out of time silences the
// control pipe, but one that is answered does not make it speak again: the driver may answer it
// from what the system keeps of the device, without reaching it.
void NoteSilence(int slot, uint32_t pipe, bool answerCounts, DriverResult result) {
  if (slot < 0) return;
  if (gSilence.slot != slot) {
    if (result != DriverResult::kTimedOut) return;  // nothing to note of another name
    gSilence = {slot, 0};
  }
  if (result == DriverResult::kTimedOut) {
    gSilence.pipes |= pipe;
  } else if (answerCounts && (result == DriverResult::kOk || result == DriverResult::kRefused)) {
    gSilence.pipes &= ~pipe;  // a refusal is an answer too; other failures say nothing either way
  }
}

// The name's device has left the bus: what comes back under it is enumerated anew.
void ForgetName(int slot) {
  if (gSilence.slot == slot) gSilence = {-1, 0};
  if (slot >= 0 && slot < kSlotCount) gKept[slot].kept = false;
}

// One driver call, bounded: it may take the time that the device has earned, then it is
// cancelled. The buffers are the driver's until the call has ended, cancelled or not, so the wait
// for that end has no bound of its own. bytes receives the driver's count.
DriverResult Control(DriverHandle handle, uint32_t code, uint32_t pipe, bool answerCounts,
                     const uint8_t* input, uint32_t inputSize, uint8_t* output, uint32_t outputSize,
                     DWORD* bytes) {
  *bytes = 0;
  OpenDevice* record = Record(handle);
  if (record == nullptr) return DriverResult::kOther;
  OVERLAPPED call = {};
  call.hEvent = record->done;
  BOOL ok = DeviceIoControl(record->file, code, const_cast<uint8_t*>(input), inputSize, output,
                            outputSize, nullptr, &call);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  bool cancelled = false;
  if (ok || error == ERROR_IO_PENDING) {
    if (!ok && WaitForSingleObject(record->done, LimitFor(record->slot)) == WAIT_TIMEOUT) {
      cancelled = CancelIoEx(record->file, &call) != FALSE;
    }
    ok = GetOverlappedResult(record->file, &call, bytes, TRUE);
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  DriverResult result = DriverResult::kOk;
  if (!ok) {
    // A call that this program cancelled ran out of time, whatever status the driver ended it
    // with.
    result = cancelled ? DriverResult::kTimedOut : EzUsbResultOfError(error);
  }
  NoteSilence(record->slot, pipe, answerCounts, result);
  return result;
}

// A name that cannot be opened holds no device for the search; one that exists but may not be
// opened is told apart, so that the user learns why the recorder is not found.
DriverResult Open(const char* deviceName, DriverHandle* handle) {
  int free = 0;
  while (free < kMaxOpen && gOpen[free].file != nullptr) ++free;
  if (free == kMaxOpen) return DriverResult::kOther;
  OpenDevice& record = gOpen[free];
  const int slot = SlotOfName(deviceName);
  // Shared with no writer: where the driver checks sharing, no other program's requests can
  // interleave with this one's, and one that holds the device is told as access denied.
  const HANDLE device = CreateFileA(deviceName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    const DriverResult why = EzUsbResultOfError(GetLastError());
    if (why == DriverResult::kAccessDenied) return why;
    ForgetName(slot);
    return DriverResult::kGone;
  }
  if (record.done == nullptr) record.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (record.done == nullptr) {
    CloseHandle(device);
    return DriverResult::kOther;
  }
  record.file = device;
  record.slot = slot;
  *handle = free + 1;
  return DriverResult::kOk;
}

// The same 18-byte buffer goes in and comes back with the descriptor; the one kept for the name
// where nothing can have changed since it was read.
DriverResult ReadDescriptor(DriverHandle handle, uint8_t* descriptor) {
  OpenDevice* record = Record(handle);
  const bool keeps = gChangeCount != nullptr && record != nullptr && record->slot >= 0 &&
                     record->slot < kSlotCount;
  KeptDescriptor* kept = keeps ? &gKept[record->slot] : nullptr;
  const uint32_t changes = keeps ? gChangeCount() : 0;
  if (kept != nullptr && kept->kept && kept->changesAt == changes) {
    std::memcpy(descriptor, kept->bytes, kDescriptorSize);
    return DriverResult::kOk;
  }
  DWORD bytes = 0;
  const DriverResult result =
      Control(handle, kIoctlGetDeviceDescriptor, kControlPipe, false, descriptor, kDescriptorSize,
              descriptor, kDescriptorSize, &bytes);
  if (kept != nullptr) {
    kept->kept = Succeeded(result) && bytes == kDescriptorSize;
    kept->changesAt = changes;
    std::memcpy(kept->bytes, descriptor, kDescriptorSize);
  }
  return result;
}

// The data buffer is the call's output in both directions; for OUT it holds the bytes to send.
DriverResult VendorRequest(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                           uint16_t length) {
  DWORD bytes = 0;
  return Control(handle, kIoctlVendorRequest, kControlPipe, true, block, kVendorRequestBlockSize,
                 buffer, length, &bytes);
}

DriverResult Bulk(DriverHandle handle, bool read, const uint8_t* pipeBlock, uint8_t* buffer,
                  uint32_t length, uint32_t* done) {
  DWORD bytes = 0;
  const DriverResult result =
      Control(handle, read ? kIoctlBulkRead : kIoctlBulkWrite, BulkPipeBit(read, pipeBlock), true,
              pipeBlock, kPipeBlockSize, buffer, length, &bytes);
  *done = bytes;
  return result;
}

DriverResult BulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                      uint32_t length, uint32_t* done) {
  return Bulk(handle, true, pipeBlock, buffer, length, done);
}

DriverResult BulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                       uint32_t length, uint32_t* done) {
  return Bulk(handle, false, pipeBlock, buffer, length, done);
}

void Close(DriverHandle handle) {
  OpenDevice* record = Record(handle);
  if (record == nullptr) return;
  CloseHandle(record->file);
  record->file = nullptr;
}

// The device names carry no port: where the recorder sits is its device node's, and the node of
// the open name can be told only when the system lists exactly one node with the recorder's ids.
bool Locate(DriverHandle, DeviceLocation* location) {
  EzUsbNode nodes[2];
  if (ListRecorderNodes(nodes, 2) != 1 || nodes[0].location.text[0] == 0) return false;
  *location = nodes[0].location;
  return true;
}

DriverResult EzUsbExplainAbsence() {
  return ListRecorderNodes(nullptr, 0) > 0 ? DriverResult::kNotBound : DriverResult::kGone;
}

const char* EzUsbHintFor(DriverResult why) {
  if (why == DriverResult::kAccessDenied) return kEzUsbAccessDeniedHint;
  if (why == DriverResult::kNotBound) return kEzUsbNotBoundHint;
  if (why == DriverResult::kPlaceUnknown) return kEzUsbPlaceUnknownHint;
  return nullptr;
}

// One string of a list of zero-terminated strings.
bool ListHolds(const char* list, size_t size, const char* wanted) {
  for (size_t at = 0; at < size && list[at] != 0; at += std::strlen(list + at) + 1) {
    if (_stricmp(list + at, wanted) == 0) return true;
  }
  return false;
}

void LocationOf(HDEVINFO set, SP_DEVINFO_DATA* node, DeviceLocation* location) {
  std::memset(location->text, 0, sizeof(location->text));
  // The first of the node's location paths: from the root down to its port.
  if (SetupDiGetDeviceRegistryPropertyA(set, node, SPDRP_LOCATION_PATHS, nullptr,
                                        reinterpret_cast<BYTE*>(location->text),
                                        sizeof(location->text) - 2, nullptr) &&
      location->text[0] != 0) {
    return;
  }
  std::memset(location->text, 0, sizeof(location->text));
  // Else its parent hub and its port there.
  DEVINST parent = 0;
  char hub[MAX_DEVICE_ID_LEN + 1] = {};
  DWORD port = 0;
  if (CM_Get_Parent(&parent, node->DevInst, 0) != CR_SUCCESS ||
      CM_Get_Device_IDA(parent, hub, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS ||
      !SetupDiGetDeviceRegistryPropertyA(set, node, SPDRP_ADDRESS, nullptr,
                                         reinterpret_cast<BYTE*>(&port), sizeof(port), nullptr)) {
    return;
  }
  std::snprintf(location->text, sizeof(location->text), "%s#port%lu", hub,
                static_cast<unsigned long>(port));
}

int SystemRecorderNodes(EzUsbNode* nodes, int max) {
  char recorderId[32];
  std::snprintf(recorderId, sizeof(recorderId), "USB\\VID_%04X&PID_%04X", kVendorId, kProductId);
  const HDEVINFO set =
      SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  SP_DEVINFO_DATA node = {};
  node.cbSize = sizeof(node);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &node); ++i) {
    char ids[1024] = {};  // a list of strings, kept terminated by the two last bytes
    if (!SetupDiGetDeviceRegistryPropertyA(set, &node, SPDRP_HARDWAREID, nullptr,
                                           reinterpret_cast<BYTE*>(ids), sizeof(ids) - 2,
                                           nullptr) ||
        !ListHolds(ids, sizeof(ids), recorderId)) {
      continue;
    }
    if (count < max) LocationOf(set, &node, &nodes[count].location);
    ++count;
  }
  SetupDiDestroyDeviceInfoList(set);
  return count;
}

}  // namespace

// "A device which does not exist was specified": what STATUS_NO_SUCH_DEVICE becomes; older
// headers lack its name.
constexpr DWORD kErrorNoSuchDevice = 433;

void SetEzUsbNodeLister(EzUsbNodeLister lister) {
  gNodeLister = lister;
}

void SetEzUsbChangeCount(uint32_t (*count)()) {
  gChangeCount = count;
  for (KeptDescriptor& kept : gKept) kept.kept = false;
}

// The system's list costs milliseconds, and every search of a run asks for it once a location is
// kept: it is read again after kNodeListReuseMs, shorter than a recorder takes to be unplugged,
// plugged in and enumerated anew.
int ListRecorderNodes(EzUsbNode* nodes, int max) {
  if (gNodeLister != nullptr) return gNodeLister(nodes, max);
  static EzUsbNode kept[kKeptNodes];
  static int keptCount = -1;
  static ULONGLONG keptAt = 0;
  const ULONGLONG now = GetTickCount64();
  if (keptCount < 0 || now - keptAt >= kNodeListReuseMs) {
    keptCount = SystemRecorderNodes(kept, kKeptNodes);
    keptAt = now;
  }
  for (int i = 0; i < max && i < keptCount && i < kKeptNodes; ++i) nodes[i] = kept[i];
  return keptCount;
}

DriverResult EzUsbResultOfError(uint32_t error) {
  switch (error) {
    case ERROR_SUCCESS:
      return DriverResult::kOk;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
      return DriverResult::kTimedOut;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case kErrorNoSuchDevice:
    case ERROR_NOT_READY:          // a device that is leaving, or not started again yet
    case ERROR_OPERATION_ABORTED:  // not this program's cancel: the driver dropped its requests
      return DriverResult::kGone;
    case ERROR_GEN_FAILURE:  // how the driver reports a stalled request
      return DriverResult::kRefused;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return DriverResult::kAccessDenied;
    default:
      return DriverResult::kOther;
  }
}

const DriverSteps& EzUsbDriverSteps() {
  static const DriverSteps kSteps = {.open = Open,
                                     .readDescriptor = ReadDescriptor,
                                     .vendorRequest = VendorRequest,
                                     .bulkRead = BulkRead,
                                     .bulkWrite = BulkWrite,
                                     .close = Close,
                                     .locate = Locate,
                                     .explainAbsence = EzUsbExplainAbsence,
                                     .hintFor = EzUsbHintFor};
  return kSteps;
}
