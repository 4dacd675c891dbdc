// The driver link: finds the recorder among the driver's device names and hands the driver one
// request or transfer at a time. No device stays open between operations. Every search looks at
// all the names: with more than one recorder connected it takes none, so nothing is ever sent to
// a recorder that might not be the one identified and confirmed.
#pragma once

#include <cstdint>

#include "link/driver_steps.h"

inline constexpr uint16_t kVendorId = 0x10C4;
inline constexpr uint16_t kProductId = 0x4511;
// The ids in a device descriptor.
struct DeviceIds {
  uint16_t vendorId;
  uint16_t productId;
};
inline constexpr DeviceIds kRecorderIds = {kVendorId, kProductId};
inline constexpr uint8_t kReadPipe = 2;
inline constexpr uint8_t kWritePipe = 1;
inline constexpr uint32_t kMaxBulkTransfer = 16384;
inline constexpr int kDeviceNameCount = 9;  // \\.\ezusb-0 to \\.\ezusb-8

// A bulk loop whose transfers succeed but move nothing gives up after this many such passes.
inline constexpr int kMaxEmptyBulkPasses = 3;
// Each phase of WaitForRestart gives up after this long, so a recorder that never leaves or never
// returns cannot hold the program forever.
inline constexpr uint64_t kRestartPhaseLimitMs = 60000;

// Writes "\\.\ezusb-N" for digit N into name (at least 12 bytes).
void BuildDeviceName(int digit, char* name);

// Where the recorder being updated sits on the bus, taken from the driver when the first request
// is due; known is false when the driver cannot tell.
struct RecorderPlace {
  bool known;
  DeviceLocation location;
};
// Lends the run's record of where the recorder being updated sits to the link, for as long as this
// object lives (a run's length); the one lent before comes back after it. The run owns the record
// and fills it in once the session has found the recorder; the link only reads it and keeps no
// place of its own between runs. While the place in it is known, a recorder elsewhere is not the
// one being updated: alone it is not taken for it (a recorder swapped in while the first one
// restarts is never written), and beside another recorder the two make the link stop as ever. An
// unknown place, or no record lent, takes any one.
class RecorderPlaceLoan {
 public:
  explicit RecorderPlaceLoan(const RecorderPlace* place);
  ~RecorderPlaceLoan();
  RecorderPlaceLoan(const RecorderPlaceLoan&) = delete;
  RecorderPlaceLoan& operator=(const RecorderPlaceLoan&) = delete;

 private:
  const RecorderPlace* previous_;
};
// Why a presence test found no recorder, for a hint: kAccessDenied and kGone as the search says,
// or the driver's kNotBound when the system lists the recorder but the driver has no name for it.
DriverResult ExplainAbsence(DriverResult notFound);
// One line for standard error on what to do about why (kAccessDenied, kNotBound); null when the
// driver has nothing to say.
const char* HintFor(DriverResult why);

// kOk with the recorder open in *handle when exactly one recorder is connected; otherwise why none
// was taken: kSeveralRecorders when there are more, kAccessDenied when the driver has the
// recorder but may not open it, kGone when it has none.
DriverResult FindRecorder(DriverHandle* handle);
// A presence test that counts: the recorders connected (0 to 9), none left open. With none,
// *notFound (when given) says why, as FindRecorder. With exactly one, *place (when given) is where
// the driver says it sits.
[[nodiscard]] int CountRecorders(DriverResult* notFound = nullptr, RecorderPlace* place = nullptr);
// The same for devices with the given ids (a check of a driver table that other ids are not taken
// for the recorder's).
[[nodiscard]] int CountDevices(DeviceIds ids, DriverResult* notFound = nullptr);
// True when exactly one recorder is connected.
[[nodiscard]] bool IsRecorderPresent();
// The driver call's result, or the search's when no recorder was found (no driver call then).
DriverResult SendVendorRequest(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                               uint16_t length, uint8_t* buffer);
DriverResult BulkTransfer(uint8_t direction, uint8_t pipe, uint32_t length, uint8_t* buffer,
                          uint32_t* done);
// Both loops return the count of bytes moved; they stop at the first failed transfer. *result, when
// given, says why not all was moved: the failed transfer's result, or kShort when the driver kept
// moving nothing or claimed more than was asked; kOk when all was moved.
uint32_t BulkReadAll(uint8_t* buffer, uint32_t length, DriverResult* result = nullptr);
uint32_t BulkWriteAll(uint8_t* buffer, uint32_t length, DriverResult* result = nullptr);

enum class [[nodiscard]] RestartOutcome : uint8_t{
    kBack,              // the recorder left the bus and came back
    kStayed,            // it did not leave within the phase's limit
    kNotBack,           // it left and did not come back within the phase's limit
    kSeveralRecorders,  // a presence test found more than one recorder: the wait gave up at once
};
RestartOutcome WaitForRestart();
// After this long a restart wait calls the host's restartWaitIsLong once, with the longest time it
// may still take.
inline constexpr uint64_t kLongRestartWaitMs = 5000;
