/*
 * Drives the recorder through libusb. A device name's last digit picks one device of the vendor,
 * counted in order of bus and port path. The device is opened and its descriptor is read from what
 * libusb keeps. Vendor requests travel as control transfers, and bulk or interrupt transfers use
 * interface 0, which is claimed lazily. StartLibusbSteps must run before any step, since it sets
 * the ids and the context and arms a hotplug callback whose flag LibusbTakeEvents reads and
 * clears. The timeout of each call comes from a shared silence record, which NoteLibusbResult
 * updates after every call. StopLibusbSteps closes every open record and ends the context.
 */
#include "link/libusb_steps.h"

#include <libusb.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/records.h"
#include "platform/host_services.h"

namespace {

// Devices past the 32nd of the vendor in the system's list are never considered, so a slot beyond
// the devices found opens nothing and yields kGone.
constexpr int kMaxCandidates = 32;  // devices of the vendor considered per search
constexpr int kMaxOpen = 4;         // the link holds one device at a time; a few spare records
constexpr int kMaxPortDepth = 7;    // the USB limit of hub tiers

// A record is free when handle is null; the DriverHandle given out is its index plus one, so valid
// handles run from 1 to kMaxOpen.
struct OpenDevice {
  libusb_device_handle* handle;
  bool claimed;  // interface 0, claimed by the first bulk transfer
};

// Where a device sits: its bus and the ports from the root hub down.
struct PortPath {
  uint8_t bus;
  uint8_t ports[kMaxPortDepth];
  // Zero when libusb cannot tell the ports, so such a device sorts by its bus alone.
  int portCount;
};

// device is borrowed from the device list and is valid only until OpenSlot frees that list.
struct Candidate {
  libusb_device* device;
  PortPath path;
};

libusb_context* gContext = nullptr;
bool gStarted = false;
uint16_t gVendorId = 0;
uint16_t gProductId = 0;
OpenDevice gOpen[kMaxOpen];
// Holds one device, named by its bus and address, with the pipe bits from PipeBit of its calls
// that last ran out of time.
LibusbSilence gSilence = {0, 0, 0};
// A device of the vendor came or went since the waits last asked; set by libusb's hotplug
// callback, from LibusbTakeEvents.
bool gVendorDevicesChanged = false;
libusb_hotplug_callback_handle gHotplugHandle = 0;
bool gHotplugRegistered = false;

// Arrival and departure set the same flag, so the waits learn only that something changed.
int NoteVendorDeviceChange(libusb_context*, libusb_device*, libusb_hotplug_event, void*) {
  gVendorDevicesChanged = true;
  return 0;  // stay registered
}

PortPath PathOf(libusb_device* device) {
  PortPath path = {};
  path.bus = libusb_get_bus_number(device);
  const int depth = libusb_get_port_numbers(device, path.ports, kMaxPortDepth);
  path.portCount = depth < 0 ? 0 : depth;
  return path;
}

// Bit 0 stands for endpoint 0 both ways; OUT endpoint n gives bit n and IN endpoint n gives bit 16
// + n. So 0x02 gives bit 2, 0x82 gives bit 18, and 0x80 gives bit 0. Bit 16 is never set.
uint32_t PipeBit(uint8_t endpoint) {
  const unsigned number = endpoint & 0x0F;
  if (number == 0) return 1;  // the control pipe, both ways
  return 1u << ((endpoint & LIBUSB_ENDPOINT_IN) != 0 ? 16 + number : number);
}

// One libusb call on the open device, with the timeout that the device has earned.
template <typename Call>
int Timed(libusb_device_handle* handle, uint8_t endpoint, Call call) {
  libusb_device* device = libusb_get_device(handle);
  const uint8_t bus = libusb_get_bus_number(device);
  const uint8_t address = libusb_get_device_address(device);
  // The timeout is picked from the silence record before the call, and the call's outcome updates
  // the record right after, so a call that runs out of time lengthens or shortens only the calls
  // that follow it.
  const int result = call(LibusbTimeoutMs(gSilence, bus, address));
  NoteLibusbResult(&gSilence, bus, address, endpoint, result);
  return result;
}

// Orders by bus, then by port path element by element, with a prefix first. For example 1-3 comes
// before 1-3.2, which comes before 1-4, so a device keeps its slot while nothing is plugged in or
// out.
bool ComesBefore(const Candidate& a, const Candidate& b) {
  if (a.path.bus != b.path.bus) return a.path.bus < b.path.bus;
  return std::lexicographical_compare(a.path.ports, a.path.ports + a.path.portCount, b.path.ports,
                                      b.path.ports + b.path.portCount);
}

// The cause behind a libusb error code.
DriverResult ResultOf(int libusbResult) {
  switch (libusbResult) {
    case LIBUSB_SUCCESS:
      return DriverResult::kOk;
    // A stall is a refusal, which NoteLibusbResult counts as an answer.
    case LIBUSB_ERROR_PIPE:
      return DriverResult::kRefused;
    case LIBUSB_ERROR_TIMEOUT:
      return DriverResult::kTimedOut;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return DriverResult::kGone;
    case LIBUSB_ERROR_ACCESS:
      return DriverResult::kAccessDenied;
    default:
      return DriverResult::kOther;
  }
}

OpenDevice* Record(DriverHandle handle) {
  if (handle < 1 || handle > kMaxOpen) return nullptr;
  OpenDevice* record = &gOpen[handle - 1];
  return record->handle != nullptr ? record : nullptr;
}

// An unreadable descriptor counts as not the recorder.
bool IsRecorder(libusb_device* device) {
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
  return descriptor.idVendor == gVendorId && descriptor.idProduct == gProductId;
}

// The slot indexes the vendor's devices of any product, sorted by ComesBefore. With devices at
// 1-2, 1-4 and 2-1, slot 1 opens the one at 1-4. A free record is found first, so nothing is
// listed when all records are taken.
DriverResult OpenSlot(int slot, DriverHandle* handle) {
  int free = 0;
  while (free < kMaxOpen && gOpen[free].handle != nullptr) ++free;
  if (free == kMaxOpen) return DriverResult::kOther;

  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(gContext, &list);
  // A negative count is a libusb error code.
  if (count < 0) return ResultOf(static_cast<int>(count));
  Candidate candidates[kMaxCandidates];
  int found = 0;
  for (ssize_t i = 0; i < count && found < kMaxCandidates; ++i) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (descriptor.idVendor != gVendorId) continue;
    candidates[found] = {list[i], PathOf(list[i])};
    ++found;
  }
  // The system lists devices in no particular order; the slots must not move between searches.
  std::sort(candidates, candidates + found, ComesBefore);

  DriverResult opened = DriverResult::kGone;
  if (slot < found) {
    libusb_device_handle* device = nullptr;
    const int result = libusb_open(candidates[slot].device, &device);
    if (result == 0) {
      // The interface is left unclaimed until a bulk transfer needs it.
      gOpen[free] = {device, false};
      *handle = free + 1;
      opened = DriverResult::kOk;
    } else {
      opened = ResultOf(result);
      // Another device of the vendor that may not be opened is no concern of the search.
      if (opened == DriverResult::kAccessDenied && !IsRecorder(candidates[slot].device)) {
        opened = DriverResult::kOther;
      }
    }
  }
  // libusb_open keeps its own reference to the device it opened, so the list and the other devices
  // can be released here whatever the outcome.
  libusb_free_device_list(list, 1);
  return opened;
}

// The slot number in a device name: its last character as a decimal digit, or -1.
int SlotOfName(const char* deviceName) {
  // Only one digit is read, so slots run from 0 to 9; a name ending in "12" gives slot 2.
  const size_t length = std::strlen(deviceName);
  if (length == 0) return -1;
  const char last = deviceName[length - 1];
  return last >= '0' && last <= '9' ? last - '0' : -1;
}

DriverResult LibusbOpen(const char* deviceName, DriverHandle* handle) {
  if (!gStarted) return DriverResult::kOther;
  const int slot = SlotOfName(deviceName);
  // A name with no digit holds no device for the search.
  if (slot < 0) return DriverResult::kGone;
  return OpenSlot(slot, handle);
}

// The standard device descriptor as the system keeps it from the device's enumeration.
DriverResult LibusbReadDescriptor(DriverHandle handle, uint8_t* descriptor) {
  // Copies the fields into the 18 bytes in their order on the wire, with 16-bit fields
  // little-endian. No transfer is made, so nothing is timed and the silence record is not touched.
  OpenDevice* record = Record(handle);
  if (record == nullptr) return DriverResult::kOther;
  libusb_device_descriptor d;
  const int read = libusb_get_device_descriptor(libusb_get_device(record->handle), &d);
  if (read != 0) return ResultOf(read);
  descriptor[0] = d.bLength;
  descriptor[1] = d.bDescriptorType;
  WriteLittleEndian16(d.bcdUSB, descriptor + 2);
  descriptor[4] = d.bDeviceClass;
  descriptor[5] = d.bDeviceSubClass;
  descriptor[6] = d.bDeviceProtocol;
  descriptor[7] = d.bMaxPacketSize0;
  WriteLittleEndian16(d.idVendor, descriptor + 8);
  WriteLittleEndian16(d.idProduct, descriptor + 10);
  WriteLittleEndian16(d.bcdDevice, descriptor + 12);
  descriptor[14] = d.iManufacturer;
  descriptor[15] = d.iProduct;
  descriptor[16] = d.iSerialNumber;
  descriptor[17] = d.bNumConfigurations;
  return DriverResult::kOk;
}

DriverResult LibusbVendorRequest(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                                 uint16_t length) {
  OpenDevice* record = Record(handle);
  if (record == nullptr) return DriverResult::kOther;
  const VendorRequestBlock fields = UnpackVendorRequestBlock(block);
  uint8_t requestType = 0;
  // A block whose fields give no request type is rejected before any transfer.
  if (!RequestTypeOf(fields, &requestType)) return DriverResult::kOther;
  // Endpoint 0 charges the outcome to the control pipe bit.
  const int result = Timed(record->handle, 0, [&](unsigned timeoutMs) {
    return libusb_control_transfer(record->handle, requestType, fields.request, fields.value,
                                   fields.index, length == 0 ? nullptr : buffer, length, timeoutMs);
  });
  // A reply shorter than asked is an answer all the same; its count is not looked at.
  return result >= 0 ? DriverResult::kOk : ResultOf(result);
}

// The endpoint behind a pipe number; 0 when the pipe does not exist or does not lead the wanted
// way. Only bulk and interrupt endpoints carry the driver's transfers.
uint8_t EndpointOfPipe(libusb_device_handle* handle, uint32_t pipe, bool read, bool* interrupt) {
  // The pipe number indexes the endpoints of interface 0, alternate setting 0, in descriptor
  // order. With endpoints {0x01 bulk OUT, 0x82 bulk IN}, pipe 1 read gives 0x82 and pipe 1 write
  // gives 0.
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0) return 0;
  uint8_t address = 0;
  for (int i = 0; i < config->bNumInterfaces && address == 0; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      if (setting.bInterfaceNumber != 0 || setting.bAlternateSetting != 0) continue;
      // A pipe past the setting's endpoint count leads nowhere.
      if (pipe >= setting.bNumEndpoints) break;
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[pipe];
      const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
      const uint8_t type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
      if (in == read &&
          (type == LIBUSB_TRANSFER_TYPE_BULK || type == LIBUSB_TRANSFER_TYPE_INTERRUPT)) {
        address = endpoint.bEndpointAddress;
        *interrupt = type == LIBUSB_TRANSFER_TYPE_INTERRUPT;
      }
      // Only the first setting numbered 0/0 is looked at, whether or not its endpoint fits.
      break;
    }
  }
  libusb_free_config_descriptor(config);
  return address;
}

DriverResult LibusbBulk(DriverHandle handle, bool read, const uint8_t* pipeBlock, uint8_t* buffer,
                        uint32_t length, uint32_t* done) {
  OpenDevice* record = Record(handle);
  if (record == nullptr) return DriverResult::kOther;
  bool interrupt = false;
  const uint8_t endpoint =
      EndpointOfPipe(record->handle, UnpackPipeBlock(pipeBlock), read, &interrupt);
  // Address 0 is the control endpoint, so it can stand for no endpoint.
  if (endpoint == 0) return DriverResult::kOther;
  // A failed claim leaves claimed false, so the next transfer tries again.
  if (!record->claimed) {
    const int claimed = libusb_claim_interface(record->handle, 0);
    if (claimed != 0) return ResultOf(claimed);
    record->claimed = true;
  }
  int moved = 0;
  // libusb takes an int length, so longer requests are cut to INT32_MAX bytes.
  const int asked = static_cast<int>(std::min<uint32_t>(length, INT32_MAX));
  const int result = Timed(record->handle, endpoint, [&](unsigned timeoutMs) {
    return interrupt
               ? libusb_interrupt_transfer(record->handle, endpoint, buffer, asked, &moved,
                                           timeoutMs)
               : libusb_bulk_transfer(record->handle, endpoint, buffer, asked, &moved, timeoutMs);
  });
  *done = moved < 0 ? 0 : static_cast<uint32_t>(moved);
  // Unlike a vendor request, an overflow here maps to kOther, although the silence record takes it
  // as an answer.
  return ResultOf(result);
}

DriverResult LibusbBulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                            uint32_t length, uint32_t* done) {
  return LibusbBulk(handle, true, pipeBlock, buffer, length, done);
}

DriverResult LibusbBulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                             uint32_t length, uint32_t* done) {
  return LibusbBulk(handle, false, pipeBlock, buffer, length, done);
}

void LibusbClose(DriverHandle handle) {
  OpenDevice* record = Record(handle);
  if (record == nullptr) return;
  // The interface is released before the handle closes, and only if it was claimed.
  if (record->claimed) libusb_release_interface(record->handle, 0);
  libusb_close(record->handle);
  *record = {nullptr, false};
}

// The bus and the ports from the root hub down, "1-3.2": the same after every restart of a
// recorder that stays in its port.
bool LibusbLocate(DriverHandle handle, DeviceLocation* location) {
  OpenDevice* record = Record(handle);
  if (record == nullptr) return false;
  const PortPath path = PathOf(libusb_get_device(record->handle));
  // Bus 1 with ports {3, 2} gives "1-3.2"; a device with no known ports gives just "1". A negative
  // snprintf result ends the loop and fails the call.
  int length = std::snprintf(location->text, sizeof(location->text), "%u", path.bus);
  for (int i = 0; i < path.portCount && length > 0; ++i) {
    length +=
        std::snprintf(location->text + length, sizeof(location->text) - static_cast<size_t>(length),
                      i == 0 ? "-%u" : ".%u", path.ports[i]);
  }
  return length > 0;
}

const char* LibusbHintFor(DriverResult why) {
  return why == DriverResult::kAccessDenied ? kLibusbAccessDeniedHint : nullptr;
}

// No step explains an absence here.
const DriverSteps kLibusbDriverSteps = {.open = LibusbOpen,
                                        .readDescriptor = LibusbReadDescriptor,
                                        .vendorRequest = LibusbVendorRequest,
                                        .bulkRead = LibusbBulkRead,
                                        .bulkWrite = LibusbBulkWrite,
                                        .close = LibusbClose,
                                        .locate = LibusbLocate,
                                        .explainAbsence = nullptr,
                                        .hintFor = LibusbHintFor};

}  // namespace

// The silent timeout applies only while the record's device has some silent pipe; every other
// device gets the usual timeout.
unsigned LibusbTimeoutMs(const LibusbSilence& silence, uint8_t bus, uint8_t address) {
  const bool silent = silence.pipes != 0 && silence.bus == bus && silence.address == address;
  return silent ? kLibusbSilentTimeoutMs : kLibusbTimeoutMs;
}

void NoteLibusbResult(LibusbSilence* silence, uint8_t bus, uint8_t address, uint8_t endpoint,
                      int result) {
  // Another device, or the recorder back at a new address: what the last one did says nothing.
  if (silence->bus != bus || silence->address != address) *silence = {bus, address, 0};
  const uint32_t bit = PipeBit(endpoint);
  // A stall or more data than asked for is an answer too; other failures say nothing either way.
  const bool answered =
      result >= 0 || result == LIBUSB_ERROR_PIPE || result == LIBUSB_ERROR_OVERFLOW;
  // If a read on 0x81 times out, bit 17 is set and every call to that device waits the silent
  // timeout, until an answer on 0x81 clears the bit. Other failures leave the bits as they were.
  if (result == LIBUSB_ERROR_TIMEOUT) {
    silence->pipes |= bit;
  } else if (answered) {
    silence->pipes &= ~bit;
  }
}

// State is reset before libusb_init, so a failed start leaves nothing stale. Changes are watched
// for every product of the vendor, and a hotplug registration that fails still returns true, with
// no change ever reported.
bool StartLibusbSteps(uint16_t vendorId, uint16_t productId) {
  gVendorId = vendorId;
  gProductId = productId;
  gSilence = {0, 0, 0};
  gVendorDevicesChanged = false;
  gHotplugRegistered = false;
  gStarted = libusb_init(&gContext) == 0;
  if (!gStarted) {
    gContext = nullptr;
    return false;
  }
  if (LibusbReportsDeviceChanges()) {
    const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    gHotplugRegistered =
        libusb_hotplug_register_callback(gContext, events, 0, vendorId, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, NoteVendorDeviceChange, nullptr,
                                         &gHotplugHandle) == LIBUSB_SUCCESS;
  }
  return true;
}

void StopLibusbSteps() {
  // Record skips free handles, so closing every one of them is harmless.
  for (int i = 0; i < kMaxOpen; ++i) LibusbClose(i + 1);
  if (gHotplugRegistered) libusb_hotplug_deregister_callback(gContext, gHotplugHandle);
  gHotplugRegistered = false;
  if (gStarted) libusb_exit(gContext);
  gContext = nullptr;
  gStarted = false;
}

// Fills at most max entries with libusb's descriptors and their events, with revents cleared, so a
// caller can poll them. Where libusb cannot report device changes there is nothing to watch.
int LibusbWatchDescriptors(struct pollfd* fds, int max) {
  if (!gStarted || !LibusbReportsDeviceChanges()) return 0;
  const libusb_pollfd** list = libusb_get_pollfds(gContext);
  if (list == nullptr) return 0;
  int count = 0;
  // Descriptors past max are dropped.
  for (; list[count] != nullptr && count < max; ++count) {
    fds[count] = {list[count]->fd, list[count]->events, 0};
  }
  libusb_free_pollfds(list);
  return count;
}

bool LibusbTakeEvents() {
  if (!gStarted) return false;
  struct timeval now = {0, 0};
  // A zero timeout only handles pending events, without blocking; the hotplug callback runs inside
  // this call.
  libusb_handle_events_timeout_completed(gContext, &now, nullptr);
  // The flag is read and cleared together, so each change is reported once.
  const bool changed = gVendorDevicesChanged;
  gVendorDevicesChanged = false;
  return changed;
}

bool LibusbReportsDeviceChanges() {
  return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

const DriverSteps& LibusbDriverSteps() {
  return kLibusbDriverSteps;
}
