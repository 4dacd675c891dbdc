// An emulated USB bus for the libusb driver steps: a umockdev testbed whose devices answer the
// usbdevfs calls of a program run under umockdev's preload. The recorder's answers come from the
// simulated recorder model, so the real libusb path meets the same recorder as the other tests.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/recorder.h"

inline constexpr uint16_t kBusOtherProductId = 0x7A00;  // another device of the recorder's vendor
inline constexpr char kBusUnplugByte = 'u';

struct BusDevice;

// The handler behind one device node; it lives on the testbed's own thread.
struct BusHandler {
  UMockdevIoctlBase parent;
  BusDevice* device;
};

struct BusDevice {
  uint16_t vendorId;
  uint16_t productId;
  bool recorder;    // answers from the simulated recorder
  bool second;      // the model's second recorder: answers from it, never restarted by the bus
  bool accessible;  // false: its node refuses to open for lack of permission
  int port;         // port on the root hub of bus 1
  int address;      // the device number, new after every re-enumeration
  std::string sysPath;
  std::string devNode;
  BusHandler* handler;
  // Seen on the testbed's thread; read when the program has ended.
  std::atomic<int> opens{0};
  std::atomic<int> transfers{0};
  std::atomic<int> claims{0};
  std::atomic<int> releases{0};
  std::mutex lock;
  std::vector<unsigned long> unknownRequests;
  std::vector<UMockdevIoctlData*> reapable;  // completed URBs not yet reaped, oldest first
  std::vector<UMockdevIoctlData*> pending;   // URBs the recorder never answers, until discarded
};

struct EmulatedBus {
  UMockdevTestbed* testbed = nullptr;
  SimRecorder* recorder = nullptr;  // the model behind the recorder's node
  std::vector<std::unique_ptr<BusDevice>> devices;
  int nextAddress = 2;
  std::string deniedNode;  // the node of a device plugged in as not accessible
  // Written by the testbed's thread each time the model leaves the bus: one byte per restart, and
  // kBusUnplugByte when it was pulled out for good.
  int restartPipe[2] = {-1, -1};
  bool pulledOut = false;  // seen on the testbed's thread
  std::atomic<int> restarts{0};
  // A recorder that stops answering: from this URB on (1-based, counting every URB the recorder
  // is sent, across restarts) its URBs stay pending, as on a device that hangs but stays on the
  // bus. 0: it always answers.
  std::atomic<uint32_t> silentFrom{0};
  std::atomic<uint32_t> recorderUrbs{0};  // URBs sent to the recorder, answered or not
  std::atomic<uint32_t> discarded{0};     // pending URBs that the program cancelled
};

// Creates the testbed; the recorder model answers the recorder's requests. Sets UMOCKDEV_DIR for
// the processes started afterwards.
bool StartEmulatedBus(EmulatedBus* bus, SimRecorder* recorder);
void StopEmulatedBus(EmulatedBus* bus);

// Plugs a device into the given port of bus 1 at the next free address.
BusDevice* PlugDevice(EmulatedBus* bus, uint16_t productId, int port, bool recorder,
                      bool accessible);
// Plugs the model's second recorder (it must have one) into the given port of bus 1.
BusDevice* PlugSecondRecorder(EmulatedBus* bus, int port);
// Takes a device off the bus: a "remove" event, then its sysfs entry and node go.
void UnplugDevice(EmulatedBus* bus, BusDevice* device);
// The same device on the same port again, at a new address, now accessible.
BusDevice* ReplugDevice(EmulatedBus* bus, BusDevice* device);
// The latest device of the model's first recorder.
BusDevice* RecorderDevice(EmulatedBus* bus);
