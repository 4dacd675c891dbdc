#include "tests/usb/emulated_bus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"

namespace {

// Interface 0 holds three endpoints: an interrupt IN endpoint first, so pipe 1 (bulk OUT 0x01)
// and pipe 2 (bulk IN 0x82) are the second and third, as on the recorder.
constexpr uint8_t kEndpoints[3] = {0x81, 0x01, 0x82};
constexpr uint8_t kEndpointTypes[3] = {3, 2, 2};

struct BusHandlerClass {
  UMockdevIoctlBaseClass parentClass;
};

std::vector<uint8_t> Descriptors(uint16_t vendorId, uint16_t productId) {
  std::vector<uint8_t> bytes = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 1};
  WriteLittleEndian16(vendorId, bytes.data() + 8);
  WriteLittleEndian16(productId, bytes.data() + 10);
  const uint8_t totalLength = 9 + 9 + 7 * 3;
  const uint8_t config[] = {9, 2, totalLength, 0, 1, 1, 0, 0x80, 50};
  const uint8_t interface[] = {9, 4, 0, 0, 3, 0xFF, 0, 0, 0};
  bytes.insert(bytes.end(), config, config + sizeof(config));
  bytes.insert(bytes.end(), interface, interface + sizeof(interface));
  for (int i = 0; i < 3; ++i) {
    const uint16_t packet = kEndpointTypes[i] == 2 ? 512 : 64;
    const uint8_t endpoint[] = {7,
                                5,
                                kEndpoints[i],
                                kEndpointTypes[i],
                                static_cast<uint8_t>(packet),
                                static_cast<uint8_t>(packet >> 8),
                                static_cast<uint8_t>(kEndpointTypes[i] == 3 ? 10 : 0)};
    bytes.insert(bytes.end(), endpoint, endpoint + sizeof(endpoint));
  }
  return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof(two), "%02X", byte);
    text += two;
  }
  return text;
}

void Complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

// The pipe number behind an endpoint address, in the order of the configuration descriptor.
int PipeOf(uint8_t endpoint) {
  for (int i = 0; i < 3; ++i)
    if (kEndpoints[i] == endpoint) return i;
  return -1;
}

void SignalRestartIfDue(EmulatedBus* bus) {
  SimRecorder* r = bus->recorder;
  if (r->presence.absentPolls == 0) return;
  // The model has left the bus; the fixture turns that into an unplug on the emulated bus.
  r->presence.absentPolls = 0;
  bus->restarts++;
  const char byte = 'r';
  if (write(bus->restartPipe[1], &byte, 1) != 1) std::perror("restart pipe");
}

// A recorder pulled out in the middle of an exchange (the model's unplug fault) leaves the emulated
// bus too, for good: the fixture takes its device off the bus.
void SignalUnplugIfDue(EmulatedBus* bus) {
  SimRecorder* r = bus->recorder;
  if (r->presence.plugged || r->presence.plugAtMs != kSimNever || bus->pulledOut) return;
  bus->pulledOut = true;
  const char byte = kBusUnplugByte;
  if (write(bus->restartPipe[1], &byte, 1) != 1) std::perror("restart pipe");
}

EmulatedBus* gBus = nullptr;

// What the kernel reports for a URB that the model did not carry out: a stall, or a device that
// left the bus.
int UrbStatusOf(DriverResult result) {
  if (Succeeded(result)) return 0;
  return result == DriverResult::kGone ? -ENODEV : -EPIPE;
}

// Carries out one URB at once; returns the URB status (0 or a negative errno).
int RunUrb(BusDevice* device, usbdevfs_urb* urb, uint8_t* buffer) {
  device->transfers++;
  urb->actual_length = 0;
  if (!device->recorder) return -EPIPE;  // the other device answers nothing
  SimRecorder* r = gBus->recorder;
  const DriverSteps& sim = SimDriverSteps();
  const DriverHandle slot = device->second ? r->bus.secondSlot : r->bus.recorderSlot;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    if (urb->buffer_length < 8) return -EINVAL;
    const uint8_t requestType = buffer[0];
    const uint16_t length = ReadLittleEndian16(buffer + 6);
    if ((requestType & 0x60) != 0x40 || urb->buffer_length < 8 + length) return -EPIPE;
    uint8_t block[kVendorRequestBlockSize];
    PackVendorRequestBlock(
        VendorRequestOfSetup(requestType, buffer[1], ReadLittleEndian16(buffer + 2),
                             ReadLittleEndian16(buffer + 4)),
        block);
    const size_t logged = r->log.exchanges.size();
    const DriverResult result =
        sim.vendorRequest(slot, block, length == 0 ? nullptr : buffer + 8, length);
    SignalRestartIfDue(gBus);
    if (!Succeeded(result)) return UrbStatusOf(result);
    const bool in = (requestType & 0x80) != 0;
    urb->actual_length = in && r->log.exchanges.size() > logged
                             ? static_cast<int>(r->log.exchanges.back().done)
                             : (in ? 0 : length);
    return 0;
  }
  if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
    const int pipe = PipeOf(urb->endpoint);
    if (pipe < 0) return -ENOENT;
    uint8_t pipeBlock[kPipeBlockSize];
    PackPipeBlock(static_cast<uint8_t>(pipe), pipeBlock);
    uint32_t done = 0;
    const uint32_t length = static_cast<uint32_t>(urb->buffer_length);
    const DriverResult result = (urb->endpoint & 0x80) != 0
                                    ? sim.bulkRead(slot, pipeBlock, buffer, length, &done)
                                    : sim.bulkWrite(slot, pipeBlock, buffer, length, &done);
    urb->actual_length = static_cast<int>(done);
    return UrbStatusOf(result);
  }
  return -EINVAL;
}

// Counts a URB sent to the recorder; true when the recorder has stopped answering by then.
bool GoesUnanswered(EmulatedBus* bus) {
  const uint32_t number = ++bus->recorderUrbs;
  const uint32_t from = bus->silentFrom.load();
  return from != 0 && number >= from;
}

void SubmitUrb(BusDevice* device, UMockdevIoctlClient* client) {
  // A recorder pulled out answers nothing more: until its node is gone too, the kernel fails what
  // is still submitted to it, and nothing of it reaches the model.
  if (device->recorder && !device->second && gBus->pulledOut) return Complete(client, -1, ENODEV);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (urbData == nullptr) return Complete(client, -1, EFAULT);
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  if (device->recorder && GoesUnanswered(gBus)) {
    // Taken, but never completed: only a discard ends it.
    device->transfers++;
    {
      std::lock_guard<std::mutex> hold(device->lock);
      device->pending.push_back(urbData);
    }
    return Complete(client, 0, 0);
  }
  UMockdevIoctlData* bufferData = nullptr;
  if (urb->buffer_length > 0) {
    bufferData = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                             static_cast<size_t>(urb->buffer_length), nullptr);
    if (bufferData == nullptr) {
      g_object_unref(urbData);
      return Complete(client, -1, EFAULT);
    }
  }
  urb->status = RunUrb(device, urb, bufferData != nullptr ? bufferData->data : nullptr);
  if (device->recorder && !device->second) SignalUnplugIfDue(gBus);
  if (bufferData != nullptr) g_object_unref(bufferData);
  {
    std::lock_guard<std::mutex> hold(device->lock);
    device->reapable.push_back(urbData);  // the reference goes to the queue
  }
  Complete(client, 0, 0);
}

void ReapUrb(BusDevice* device, UMockdevIoctlClient* client) {
  UMockdevIoctlData* urbData = nullptr;
  {
    std::lock_guard<std::mutex> hold(device->lock);
    if (!device->reapable.empty()) {
      urbData = device->reapable.front();
      device->reapable.erase(device->reapable.begin());
    }
  }
  if (urbData == nullptr) {
    // libusb polls the node, which always reads as ready here; while a URB hangs, a short pause
    // keeps that loop from taking a whole processor until the program gives up on the URB.
    bool hanging = false;
    {
      std::lock_guard<std::mutex> hold(device->lock);
      hanging = !device->pending.empty();
    }
    if (hanging) usleep(1000);
    return Complete(client, -1, EAGAIN);
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* place = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  if (place == nullptr) {
    g_object_unref(urbData);
    return Complete(client, -1, EFAULT);
  }
  umockdev_ioctl_data_set_ptr(place, 0, urbData);
  Complete(client, 0, 0);
  g_object_unref(place);
  g_object_unref(urbData);
}

// As the kernel: a pending URB is killed and can then be reaped with status -ENOENT; a URB that
// is not pending (already completed, or unknown) cannot be discarded.
void DiscardUrb(BusDevice* device, UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  unsigned long address = 0;  // the argument is the URB's own address
  if (arg->data_len >= static_cast<int>(sizeof(address)))
    std::memcpy(&address, arg->data, sizeof(address));
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(device->lock);
    for (auto it = device->pending.begin(); it != device->pending.end(); ++it) {
      if ((*it)->client_addr != address) continue;
      auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
      urb->status = -ENOENT;
      urb->actual_length = 0;
      device->reapable.push_back(*it);
      device->pending.erase(it);
      found = true;
      break;
    }
  }
  if (!found) return Complete(client, -1, EINVAL);
  gBus->discarded++;
  Complete(client, 0, 0);
}

gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  BusDevice* device = reinterpret_cast<BusHandler*>(base)->device;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      if (caps == nullptr) {
        Complete(client, -1, EFAULT);
        break;
      }
      // One URB carries a whole transfer of any length, as on a current kernel.
      const uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof(value));
      Complete(client, 0, 0);
      g_object_unref(caps);
      break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
      unsigned interface = 1;
      if (number != nullptr) std::memcpy(&interface, number->data, sizeof(interface));
      if (number != nullptr) g_object_unref(number);
      if (interface != 0) {
        Complete(client, -1, EINVAL);
        break;
      }
      if (request == USBDEVFS_CLAIMINTERFACE)
        device->claims++;
      else
        device->releases++;
      Complete(client, 0, 0);
      break;
    }
    case USBDEVFS_SUBMITURB:
      SubmitUrb(device, client);
      break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      ReapUrb(device, client);
      break;
    case USBDEVFS_DISCARDURB:
      DiscardUrb(device, client);
      break;
    default: {
      std::lock_guard<std::mutex> hold(device->lock);
      device->unknownRequests.push_back(request);
      Complete(client, -1, ENOTTY);
    }
  }
  return TRUE;
}

void DropUrbs(BusDevice* device) {
  std::lock_guard<std::mutex> hold(device->lock);
  for (UMockdevIoctlData* data : device->reapable) g_object_unref(data);
  device->reapable.clear();
  for (UMockdevIoctlData* data : device->pending) g_object_unref(data);
  device->pending.clear();
}

// The link holds one device at a time: a new open means the earlier one has been closed, and
// whatever it left pending or unreaped is gone with it.
void ClientConnected(UMockdevIoctlBase* base, UMockdevIoctlClient*) {
  BusDevice* device = reinterpret_cast<BusHandler*>(base)->device;
  device->opens++;
  DropUrbs(device);
}

void HandlerClassInit(gpointer klass, gpointer) {
  auto* base = static_cast<UMockdevIoctlBaseClass*>(klass);
  base->handle_ioctl = HandleIoctl;
  base->client_connected = ClientConnected;
}

GType HandlerType() {
  static GType type = 0;
  if (type == 0) {
    GTypeInfo info = {};
    info.class_size = sizeof(BusHandlerClass);
    info.class_init = HandlerClassInit;
    info.instance_size = sizeof(BusHandler);
    type = g_type_register_static(UMOCKDEV_TYPE_IOCTL_BASE, "VkBusHandler", &info,
                                  static_cast<GTypeFlags>(0));
  }
  return type;
}

std::string DeviceText(const BusDevice& d) {
  char address[4];
  std::snprintf(address, sizeof(address), "%03d", d.address);
  char ids[32];
  std::snprintf(ids, sizeof(ids), "%04x/%04x/100", d.vendorId, d.productId);
  char vendor[8];
  char product[8];
  std::snprintf(vendor, sizeof(vendor), "%04x", d.vendorId);
  std::snprintf(product, sizeof(product), "%04x", d.productId);
  const std::string descriptors = Hex(Descriptors(d.vendorId, d.productId));
  std::string text;
  text += "P: " + d.sysPath.substr(4) + "\n";  // without "/sys"
  text += "N: bus/usb/001/" + std::string(address) + "=" + descriptors + "\n";
  text += "E: DEVNAME=" + d.devNode + "\n";
  text += "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
  text += "E: PRODUCT=" + std::string(ids) + "\n";
  text += "E: BUSNUM=001\nE: DEVNUM=" + std::string(address) + "\n";
  text += "E: MAJOR=189\nE: MINOR=" + std::to_string(d.address - 1) + "\n";
  text += "A: busnum=1\nA: devnum=" + std::to_string(d.address) + "\n";
  text += "A: devpath=" + std::to_string(d.port) + "\n";
  text += "A: idVendor=" + std::string(vendor) + "\nA: idProduct=" + std::string(product) + "\n";
  text += "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bDeviceClass=00\n";
  text += "A: speed=480\nA: maxchild=0\n";
  text += "H: descriptors=" + descriptors + "\n";
  return text;
}

bool AddToTestbed(EmulatedBus* bus, BusDevice* d) {
  char address[4];
  std::snprintf(address, sizeof(address), "%03d", d->address);
  d->sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(d->port);
  d->devNode = "/dev/bus/usb/001/" + std::string(address);
  GError* error = nullptr;
  if (!d->accessible) bus->deniedNode = d->devNode;
  {
    d->handler = static_cast<BusHandler*>(g_object_new(HandlerType(), nullptr));
    d->handler->device = d;
    // The handler goes first: a device node added before it would be a plain file.
    if (!umockdev_testbed_attach_ioctl(bus->testbed, d->devNode.c_str(), &d->handler->parent,
                                       &error)) {
      std::fprintf(stderr, "attach_ioctl: %s\n", error->message);
      g_error_free(error);
      return false;
    }
  }
  const std::string text = DeviceText(*d);
  if (!umockdev_testbed_add_from_string(bus->testbed, text.c_str(), &error)) {
    std::fprintf(stderr, "add_from_string: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

bool StartEmulatedBus(EmulatedBus* bus, SimRecorder* recorder) {
  gBus = bus;
  bus->recorder = recorder;
  // The model marks each restart by one absent open; the fixture unplugs the device instead.
  recorder->presence.restartAbsentPolls = 1;
  if (pipe2(bus->restartPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  bus->testbed = umockdev_testbed_new();
  return bus->testbed != nullptr;
}

void StopEmulatedBus(EmulatedBus* bus) {
  for (auto& device : bus->devices) {
    DropUrbs(device.get());
    if (device->handler != nullptr) {
      umockdev_testbed_detach_ioctl(bus->testbed, device->devNode.c_str(), nullptr);
      g_object_unref(device->handler);
      device->handler = nullptr;
    }
  }
  if (bus->testbed != nullptr) g_object_unref(bus->testbed);
  bus->testbed = nullptr;
  for (int& fd : bus->restartPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  gBus = nullptr;
}

namespace {

BusDevice* Plug(EmulatedBus* bus, uint16_t productId, int port, bool recorder, bool accessible,
                bool second) {
  auto device = std::make_unique<BusDevice>();
  device->vendorId = 0x10C4;
  device->productId = productId;
  device->recorder = recorder;
  device->second = second;
  device->accessible = accessible;
  device->port = port;
  device->address = bus->nextAddress++;
  device->handler = nullptr;
  BusDevice* plugged = device.get();
  bus->devices.push_back(std::move(device));
  return AddToTestbed(bus, plugged) ? plugged : nullptr;
}

}  // namespace

BusDevice* PlugDevice(EmulatedBus* bus, uint16_t productId, int port, bool recorder,
                      bool accessible) {
  return Plug(bus, productId, port, recorder, accessible, false);
}

BusDevice* PlugSecondRecorder(EmulatedBus* bus, int port) {
  return Plug(bus, kProductId, port, true, true, true);
}

void UnplugDevice(EmulatedBus* bus, BusDevice* device) {
  // Removing a device sends no event of its own.
  umockdev_testbed_uevent(bus->testbed, device->sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(bus->testbed, device->sysPath.c_str());
  if (device->handler != nullptr) {
    umockdev_testbed_detach_ioctl(bus->testbed, device->devNode.c_str(), nullptr);
    g_object_unref(device->handler);
    device->handler = nullptr;
  }
}

BusDevice* ReplugDevice(EmulatedBus* bus, BusDevice* device) {
  UnplugDevice(bus, device);
  return PlugDevice(bus, device->productId, device->port, device->recorder, true);
}

BusDevice* RecorderDevice(EmulatedBus* bus) {
  for (auto it = bus->devices.rbegin(); it != bus->devices.rend(); ++it)
    if ((*it)->recorder && !(*it)->second) return it->get();
  return nullptr;
}
