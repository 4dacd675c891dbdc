// A model of the recorder on the bus, behind the same driver steps as the real device. It answers
// only what a recorder would answer and logs every exchange.
#pragma once

#include <cstdint>
#include <vector>

#include "link/driver_steps.h"

inline constexpr int kSimSlotCount = 10;  // slots 0 to 9; the link tries 0 to 8
inline constexpr uint32_t kSimCodeMemorySize = 0x10000;
inline constexpr uint32_t kSimStorageBlocks = 2;
inline constexpr uint16_t kSimOtherVendorId = 0x04B4;
inline constexpr uint16_t kSimOtherProductId = 0x8613;
inline constexpr uint64_t kSimNever = UINT64_MAX;

enum class SimSlot : uint8_t { kEmpty, kRecorder, kOtherDevice };

enum class SimFaultKind : uint8_t { kNone, kFail, kUnplug, kShort };

struct SimExchange {
  enum Op : uint8_t { kVendor, kBulkRead, kBulkWrite } op;
  uint8_t direction;  // vendor: 0 out, 1 in
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint32_t length;
  uint8_t pipe;
  uint32_t done;  // bulk: bytes moved; vendor: bytes of the data stage carried
  bool ok;
  std::vector<uint8_t> data;  // vendor OUT: the bytes sent; vendor IN: the reply given
};

struct SimFailRule {
  uint8_t request;
  uint32_t nth;  // 0: every request of that code
};

struct SimRecorder {
  // The bus.
  SimSlot slots[kSimSlotCount];
  int recorderSlot;
  bool plugged;
  uint64_t plugAtMs;     // when an unplugged recorder arrives; kSimNever keeps it away
  uint32_t absentOpens;  // after a restart: opens of its slot that still find nothing
  uint32_t restartAbsentOpens;

  // The device.
  bool bootLoaderAnswers;
  uint16_t bootLoaderVersion;
  bool firmwareValid;  // a whole firmware, acknowledged: answers GetFirmwareVersion
  bool inBootLoader;   // running its boot loader: takes code-memory writes
  uint8_t codeMemory[kSimCodeMemorySize];
  uint8_t storage[kSimStorageBlocks * 135168];

  // Progress since the boot loader was entered.
  bool pageErased[21];
  bool chunkWritten[21 * 8];
  bool loadAcknowledged;
  bool leaveAfterReply;  // ConfirmBootLoader: restarts by itself after answering
  uint16_t pendingBootLoaderVersion;
  uint8_t confirmBootLoaderReply;  // what ConfirmBootLoader answers; 0 rejects the new boot loader

  // A storage transfer announced by its set-up request.
  bool bulkPending;
  bool bulkIsRead;
  uint32_t bulkOffset;  // byte offset into storage
  uint32_t bulkRemaining;
  uint8_t eraseStatus;

  // Faults.
  std::vector<SimFailRule> failRules;
  std::vector<uint32_t> requestCounts;  // per request code
  uint32_t faultAtExchange;             // 1-based; 0: none
  SimFaultKind faultKind;

  // The log.
  std::vector<SimExchange> exchanges;
  uint64_t opens;
  uint64_t descriptorReads;
  uint64_t driverCalls;
  int openHandles;
};

// A recorder with boot loader 1.0, firmware 1.3 and serial ABCDE12345 at slot 0, running.
void ResetSimRecorder(SimRecorder* recorder);
void SetSimFirmware(SimRecorder* recorder, bool present, uint16_t version);
void SetSimSerial(SimRecorder* recorder, const char* text);
uint16_t SimFirmwareVersion(const SimRecorder& recorder);
// The stored serial field up to its first zero byte (at most 21 characters).
void SimSerialText(const SimRecorder& recorder, char text[22]);
void SimRestart(SimRecorder* recorder);
// The recorder is unplugged (or loses power) and plugged in again. Unlike a restart that the host
// asks for, a power loss never turns a whole but unacknowledged code-memory image into the boot
// loader: the recorder comes back in the boot loader it had, with the image not installed.
void SimPowerCycle(SimRecorder* recorder);

// The recorder the simulated driver steps talk to.
void SetActiveSimRecorder(SimRecorder* recorder);
SimRecorder* ActiveSimRecorder();
const DriverSteps& SimDriverSteps();
