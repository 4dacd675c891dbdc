// A model of the recorder on the bus, behind the same driver steps as the real device. It answers
// only what a recorder would answer, refuses every request outside its command set, and logs
// every exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "link/driver_steps.h"
#include "platform/host_services.h"
#include "protocol/code_memory.h"
#include "protocol/storage.h"
#include "update/images.h"

inline constexpr int kSimSlotCount = 10;  // slots 0 to 9; the link tries 0 to 8
inline constexpr uint32_t kSimCodeMemorySize = 0x10000;
inline constexpr uint32_t kSimStorageBlocks = 2;
// Pages 1 to 63 of storage block 0: where a boot loader below 2.0 lives (page 0 is the
// recorder's own data).
inline constexpr uint32_t kSimBootBlockSize = kStorageBlockSize - kStoragePageSize;
// Where the firmware keeps its version in code memory, and where a boot loader keeps its own
// within its image (in code memory and in storage alike); both little-endian.
inline constexpr uint32_t kSimFirmwareVersionAddress = 0x29F9;
inline constexpr uint32_t kSimBootLoaderVersionOffset = 0x1000;
// The replies that differ from recorder to recorder: EraseCodePage's, and those of
// FirmwareLoadDone and PostUpdateRequest.
inline constexpr uint16_t kSimErasePageReplySize = 2;
inline constexpr uint16_t kSimLoadReplySize = 4;
// The recorder that a reset gives.
inline constexpr uint16_t kSimFactoryBootLoaderVersion = 0x0100;
inline constexpr uint16_t kSimFactoryFirmwareVersion = 0x0103;
inline constexpr char kSimFactorySerial[] = "ABCDE12345";
inline constexpr uint32_t kSimRestartAbsentOpens = 3;
inline constexpr uint16_t kSimOtherVendorId = 0x04B4;
inline constexpr uint16_t kSimOtherProductId = 0x8613;
inline constexpr uint64_t kSimNever = UINT64_MAX;
// The second recorder that the model can put on the bus, unless told otherwise.
inline constexpr uint16_t kSimSecondBootLoaderVersion = 0x0201;
inline constexpr uint16_t kSimSecondFirmwareVersion = 0x0103;
inline constexpr char kSimSecondSerial[] = "SECOND0001";

enum class SimSlot : uint8_t { kEmpty, kRecorder, kOtherDevice, kSecondRecorder };

// kNoRestart: the exchange is carried out, but the restart that it would cause (RestartRecorder,
// or the recorder's own restart after ConfirmBootLoader) does not happen.
enum class SimFaultKind : uint8_t { kNone, kFail, kUnplug, kShort, kNoRestart };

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
  const char* reason;         // why it failed (a refusal or an injected fault); null when ok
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
  // After a restart request: opens of its slot that still find it, before it leaves. Meanwhile
  // it is shutting down and refuses every request.
  uint32_t lingerOpens;
  uint32_t restartLingerOpens;
  bool restarting;
  bool bricked;         // its boot loader is gone: off the bus for good
  uint32_t exchangeMs;  // each request and transfer takes this long: a slow bus; 0: at once
  // A second recorder on the same bus, at secondSlot, with a device, a log and a presence of its
  // own (its slots are not used); null when there is none. Absent at start when
  // secondArrivesAfter is not 0: it arrives right after that many exchanges of the run (both
  // recorders' together).
  std::shared_ptr<SimRecorder> second;
  int secondSlot;
  uint32_t secondArrivesAfter;

  // The device.
  bool bootLoaderAnswers;
  uint16_t bootLoaderVersion;
  bool firmwareValid;  // a whole firmware, acknowledged: answers GetFirmwareVersion
  bool inBootLoader;   // running its boot loader: takes code-memory writes
  uint8_t codeMemory[kSimCodeMemorySize];
  uint8_t storage[kSimStorageBlocks * kStorageBlockSize];
  // The boot loader that a recorder below 2.0 starts from: pages 1 to 63 of block 0 as they
  // were at the factory, or as it last confirmed them.
  uint8_t bootBlock[kSimBootBlockSize];

  // Progress since the boot loader was entered.
  bool pageErased[kCodePageCount];
  bool chunkWritten[kCodePageCount * kCodeChunksPerPage];
  bool loadAcknowledged;
  bool leaveAfterReply;     // restarts once the current request is answered
  bool leaveIsSelfRestart;  // that restart follows ConfirmBootLoader, not RestartRecorder
  uint16_t pendingBootLoaderVersion;
  uint8_t confirmBootLoaderReply;  // ConfirmBootLoader's answer to a good block 0; 0 rejects it

  // Replies that differ from recorder to recorder; the updater never examines them.
  uint8_t eraseStatusReply;  // the status that an erase leaves for StorageGetStatus
  uint8_t erasePageReply[kSimErasePageReplySize];
  uint8_t loadDoneReply[kSimLoadReplySize];
  uint8_t postUpdateReply[kSimLoadReplySize];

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
  uint32_t noRestartAt;  // 1-based: this restart of the run does not happen; 0: none
  uint32_t restarts;     // restarts that exchanges caused, those that did not happen included

  // The log.
  std::vector<SimExchange> exchanges;
  uint64_t opens;
  uint64_t descriptorReads;
  uint64_t driverCalls;
  uint64_t presenceTests;  // searches that reached the recorder's slot and carried no exchange
  bool openIdle;           // the recorder is open and nothing was exchanged yet
  int openHandles;
};

// A recorder with boot loader 1.0, firmware 1.3 and serial ABCDE12345 at slot 0, running.
void ResetSimRecorder(SimRecorder* recorder);
// Puts a second recorder (boot loader 2.1, firmware 1.3, serial SECOND0001, running) at a free
// slot of the bus; arrivesAfter as secondArrivesAfter. Returns it for further setting up.
SimRecorder* AddSimSecondRecorder(SimRecorder* bus, int slot, uint32_t arrivesAfter);
void SetSimFirmware(SimRecorder* recorder, bool present, uint16_t version);
void SetSimSerial(SimRecorder* recorder, const char* text);
uint16_t SimFirmwareVersion(const SimRecorder& recorder);
// The stored serial field up to its first zero byte (at most 21 characters).
void SimSerialText(const SimRecorder& recorder, char text[kSerialNumberSize + 1]);
void SimRestart(SimRecorder* recorder);
// The recorder is unplugged (or loses power) and plugged in again. Unlike a restart that the host
// asks for, a power loss never turns a whole but unacknowledged code-memory image into the boot
// loader: the recorder comes back in the boot loader it had, with the image not installed. A
// recorder below boot loader 2.0 starts from storage block 0: when that no longer holds its boot
// loader, it stays off the bus for good (bricked).
void SimPowerCycle(SimRecorder* recorder);
// Whether pages 1 to 63 of block 0 hold the boot loader that the recorder starts from.
bool SimBootBlockWhole(const SimRecorder& recorder);

// The program's own images, scrambled as it carries them ("FWC" and "BRC", 16384 bytes each).
// From them the model works out the storage boot loader that ConfirmBootLoader accepts in block 0;
// until they are given, no block is confirmed.
void SetSimProgramImages(const uint8_t* firmware, const uint8_t* oldBootLoader);
void ClearSimProgramImages();
// Reads the two images through a resource reader, as the updater does; false (and no images
// known) when either cannot be read whole.
using SimResourceReader = ResourceResult (*)(const char* programPath, const char* name,
                                             uint8_t* image, size_t size);
bool LoadSimProgramImages(SimResourceReader read, const char* programPath);
// The 15360 bytes that ConfirmBootLoader expects in pages 1 to 8; null while no images are known.
const uint8_t* SimExpectedStorageBootLoader();

// Where the bytes of a vendor OUT request's data stage come from when they are not in the buffer
// at the call: the model fetches them into the buffer only once nothing refuses the request
// before its data (its code, value, length, a fault, the device's state), as a device that
// stalls the data stage would. False: the data never came, and the request is refused. Null
// (the default): the buffer holds them.
using SimOutDataSource = bool (*)(uint8_t* buffer, uint16_t length);
void SetSimOutDataSource(SimOutDataSource source);

// The recorder the simulated driver steps talk to.
void SetActiveSimRecorder(SimRecorder* recorder);
SimRecorder* ActiveSimRecorder();
const DriverSteps& SimDriverSteps();
