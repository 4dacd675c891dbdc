// The places of a whole update's exchanges in the procedures, and the verdict that a fault at a
// place leads to: shared by the fault matrix and the second-recorder sweep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/driver_link.h"
#include "sim/recorder.h"
#include "tests/reliability/update_run.h"
#include "tests/support/console_texts.h"

inline constexpr char kKeys[] = "YLYY";  // yes, load, yes to the boot loader, and the last key
inline constexpr uint16_t kOfferedVersion = 0x0105;
inline constexpr uint16_t kRequiredVersion = 0x0201;
inline const std::string kOldSerial = "ABCDE12345";
inline const std::string kNewSerial = "ABCDEW12345";
inline const std::string& kEnd = kPressAnyKey;
// Three restart waits at most, each of two phases bounded by the link.
inline constexpr uint64_t kRunBoundMs = 6 * (kRestartPhaseLimitMs + 1000);

// Where an exchange stands in the procedures.
enum class Step {
  kIdFirmware,    // GetFirmwareVersion at the start
  kIdBootLoader,  // GetBootLoaderVersion
  kIdSerial,      // GetSerialNumber
  kBlockRead,     // storage method: whole-block read, set-up or transfer
  kErase,         // StorageEraseBlock
  kStatus,        // StorageGetStatus
  kWritePage,     // a page write, set-up or transfer
  kReadBack,      // a page read-back, set-up or transfer
  kConfirm,       // ConfirmBootLoader
  kCmEntry,       // code-memory method: EnterBootLoader's erase or restart
  kCmProgram,     // its 189 programming requests
  kCmRestart,     // the dialogue's RestartRecorder after it
  kFwEntry,       // firmware: EnterBootLoader's erase or restart
  kFwProgram,
  kFwLoadDone,
  kFwRestart,  // RestartRecorder after FirmwareLoadDone
  kFwPostUpdate,
  kFwSetSerial,
  kFwFinalRestart,
};

const char* StepName(Step step);

struct Place {
  Step step;
  uint32_t page;  // storage page of a write or read-back; in an entry, 1 for its restart
};

bool IsStorageStep(Step step);
// Whether the read-back of a rewritten storage page is compared with the image.
bool PageComparedAfterRewrite(uint32_t page);
// Names every exchange of a run without faults by its place in the procedures.
std::vector<Place> Classify(const std::vector<SimExchange>& log, UpdatePath path);

enum class Verdict { kOk, kBootLoaderFailed, kFirmwareFailed, kBootLoaderNotFound };
const char* VerdictName(Verdict verdict);
// The end of the console text that a verdict leaves.
std::string TailOf(Verdict verdict);
// The verdict that the procedures reach after a fault at this place.
Verdict Expected(UpdatePath path, Place place, SimFaultKind kind);
// Page 0 of storage block 0 is erased and its own write never lands.
bool PageZeroLost(Place place, SimFaultKind kind);

bool HasRequest(const std::vector<SimExchange>& log, uint8_t request);
std::vector<uint8_t> PageZero(const SimRecorder& recorder);
bool PageZeroErased(const SimRecorder& recorder);

// The run without faults: its exchanges, each named by its place in the procedures, and the
// storage as it was before it.
struct CleanRun {
  std::vector<uint8_t> storage;
  std::vector<uint8_t> pageZero;
  std::vector<SimExchange> log;
  std::vector<Place> places;
};

void RunCleanUpdate(SimRecorder* recorder, UpdatePath path, CleanRun* clean);
// Storage after a run: untouched unless erased; page 0 as read, unless it was lost (erased and
// its own write never landed).
void CheckStorage(const SimRecorder& recorder, const CleanRun& clean, bool pageZeroLost);
