// A driver whose devices and answers a test scripts call by call, recording every driver step.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/driver_steps.h"

struct ScriptedDevice {
  DriverResult opens = DriverResult::kOk;  // what opening it gives
  bool descriptorOk = true;
  uint32_t descriptorBytes = 18;  // how much of the descriptor the driver fills in
  uint16_t vendorId = 0x10C4;
  uint16_t productId = 0x4511;
  std::deque<bool> presence;  // when not empty, each open takes the next value
  std::string location;       // where it sits on the bus; empty when the driver cannot tell
};

// The driver's hints, as a driver table gives them.
inline constexpr char kScriptedAccessDeniedHint[] = "access denied (scripted)\n";
inline constexpr char kScriptedNotBoundHint[] = "driver not bound (scripted)\n";
inline constexpr char kScriptedPlaceUnknownHint[] = "place unknown (scripted)\n";

struct ScriptedCall {
  std::string step;  // "open", "descriptor", "vendor", "bulk-read", "bulk-write", "close",
                     // "locate", "absence"
  int device = -1;
  std::vector<uint8_t> block;  // vendor or pipe block
  uint32_t length = 0;
  bool bufferNull = false;
};

struct ScriptedBulkResult {
  DriverResult result;
  uint32_t done;
};

struct ScriptedDriver {
  std::vector<ScriptedDevice> devices;  // index = digit of the device name; missing = no device
  std::vector<ScriptedCall> calls;
  DriverResult vendorResult = DriverResult::kOk;
  std::vector<uint8_t> vendorReply;            // copied into IN buffers (up to the length)
  std::deque<ScriptedBulkResult> bulkResults;  // consumed per transfer; empty: move all, ok
  std::deque<bool> presence;  // when not empty, each open of device 0 takes the next value
  int openHandles = 0;
  DriverResult absence = DriverResult::kGone;  // what a search that found nothing is told
  bool hintsPlaceUnknown = false;              // a driver with words for a place it cannot tell

  int Count(const std::string& step) const;
};

// Installs a fresh scripted driver as the program's driver steps and returns it.
ScriptedDriver& InstallScriptedDriver();
