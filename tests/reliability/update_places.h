// The one description of the procedures that the reliability runs check against: the order of
// their phases, matched against the log of a run without faults to name each exchange's place,
// and what a fault at each place leads to (verdict, storage, serial number, a recorder bricked).
// Shared by the fault matrix and the second-recorder sweep.
//
// What follows a fault is written out by hand on purpose: it is the oracle that the updater is
// judged by, so it must not be derived from the updater's code or from a run of it. Where the
// places themselves are concerned the run is the source: the log of a clean update says how many
// requests each phase takes and which page each names.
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

// Where an exchange stands in the procedures: the phases of the three steps (identification, the
// boot loader's replacement by one of its two methods, the firmware's), in the order they run.
enum class UpdatePhase {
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

const char* PhaseName(UpdatePhase phase);

struct Place {
  UpdatePhase phase;
  uint32_t page;  // storage page of a write or read-back; in an entry, 1 for its restart
};

bool IsStoragePhase(UpdatePhase phase);
// Whether the read-back of a rewritten storage page is compared with the image.
bool PageComparedAfterRewrite(uint32_t page);
// Names every exchange of a run without faults by its place in the procedures, by matching the
// run's log against the order of phases of its path; a log that does not follow that order fails
// the test.
std::vector<Place> Classify(const std::vector<SimExchange>& log, UpdatePath path);

enum class Verdict { kOk, kBootLoaderFailed, kFirmwareFailed, kBootLoaderNotFound };
const char* VerdictName(Verdict verdict);
// The end of the console text that a verdict leaves.
std::string TailOf(Verdict verdict);
// The verdict that the procedures reach after a fault at this place.
Verdict Expected(UpdatePath path, Place place, SimFaultKind kind);
// What a fault leaves of page 0 of storage block 0, the recorder's own data. Its write is sent
// again only after the recorder refused its set-up; when it still does not land, the run says so
// on standard error and names the copy of the block kept before the erase.
enum class PageZeroContent { kAsRead, kErased };
struct PageZeroAfterFault {
  bool toldNotWrittenBack;
  PageZeroContent content;  // what the faulted run left
};
// kind as the recorder carries it out; transfer: the exchange is a bulk transfer.
PageZeroAfterFault PageZeroAfter(Place place, bool transfer, SimFaultKind kind);

// A restart request that fails, or a confirmation lost on the way, leaves the recorder on the bus.
bool RestartLost(Place place);
// Faults that keep the serial number from being rewritten (it stays as it was).
bool SerialNotRewritten(Place place, SimFaultKind kind);
// Power lost while block 0 holds no whole boot loader: the recorder never starts again.
bool Bricks(UpdatePath path, Place place, SimFaultKind kind);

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
// Storage after a run: untouched unless erased; page 0 as the fault left it.
void CheckStorage(const SimRecorder& recorder, const CleanRun& clean, PageZeroContent pageZero);
