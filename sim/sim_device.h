// The recorder itself: its memories, what it runs and what it has been sent since it last
// started. It runs its firmware or its boot loader; it restarts when asked (or by itself after a
// confirmed boot loader), lingering on the bus and then staying away for some polls; it can be
// unplugged and plugged in again; and it is bricked, off the bus for good, when it starts from a
// storage block 0 that no longer holds its boot loader. A restart and a power cycle are one
// transition, SimStartAgain, that differs where a real recorder differs.
#pragma once

#include <cstdint>

#include "protocol/code_memory.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"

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
inline constexpr uint16_t kSimErasePageReplySize = Command(kEraseCodePage).length;
inline constexpr uint16_t kSimLoadReplySize = Command(kFirmwareLoadDone).length;
static_assert(Command(kPostUpdateRequest).length == kSimLoadReplySize);
// The recorder that a reset gives.
inline constexpr uint16_t kSimFactoryBootLoaderVersion = 0x0100;
inline constexpr uint16_t kSimFactoryFirmwareVersion = 0x0103;
inline constexpr char kSimFactorySerial[] = "ABCDE12345";

struct SimRecorder;

struct SimDevice {
  bool bootLoaderAnswers;
  uint16_t bootLoaderVersion;
  bool firmwareValid;  // a whole firmware, acknowledged: answers GetFirmwareVersion
  bool inBootLoader;   // running its boot loader: takes code-memory writes
  uint8_t codeMemory[kSimCodeMemorySize];
  uint8_t storage[kSimStorageBlocks * kStorageBlockSize];
  // A storage page is programmed once after its block's erase: a page that has taken data since
  // refuses more until the block is erased again.
  bool pageProgrammed[kSimStorageBlocks * kStoragePagesPerBlock];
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
};

// Boot loader 1.0, firmware 1.3 and serial ABCDE12345, running its firmware.
void ResetSimDevice(SimDevice* device);
void SetSimFirmware(SimRecorder* recorder, bool present, uint16_t version);
void SetSimSerial(SimRecorder* recorder, const char* text);
uint16_t SimFirmwareVersion(const SimRecorder& recorder);
// The stored serial field up to its first zero byte (at most 21 characters).
void SimSerialText(const SimRecorder& recorder, char text[kSerialNumberSize + 1]);
// Whether pages 1 to 63 of block 0 hold the boot loader that the recorder starts from.
bool SimBootBlockWhole(const SimRecorder& recorder);

// Takes every storage page that holds more than erased bytes as programmed (a recorder read back
// from its state).
void SimNoteProgrammedPages(SimDevice* device);

bool SimFirmwareRuns(const SimDevice& device);
bool SimWholeCodeProgrammed(const SimDevice& device);

// How the recorder comes to start again.
enum class SimStart : uint8_t {
  // It restarts: asked by the host, or by itself after a confirmed boot loader. It lingers on the
  // bus for restartLingerPolls polls (refusing every request), then stays away for
  // restartAbsentPolls. A whole code-memory image without a load acknowledgement becomes its boot
  // loader.
  kRestart,
  // It is unplugged (or loses power) and plugged in again: back on the bus at once. A whole but
  // unacknowledged image is not installed: the recorder comes back in the boot loader it had.
  kPowerCycle,
};
// The one transition of a recorder that starts again. Either way, an acknowledged whole image
// becomes the running firmware, broken firmware leaves the boot loader running, a confirmed
// storage boot loader takes over, and the progress and any announced transfer are forgotten.
void SimStartAgain(SimRecorder* recorder, SimStart how);
void SimRestart(SimRecorder* recorder);
// A recorder below boot loader 2.0 starts from storage block 0: when that no longer holds its
// boot loader, it stays off the bus for good (bricked); a bricked one stays so.
void SimPowerCycle(SimRecorder* recorder);
// The restart that an exchange causes, once its reply is given. After a confirmation a recorder
// below 2.0 starts from the block it just confirmed, and is bricked when that is not whole.
void SimLeaveForRestart(SimRecorder* recorder);
