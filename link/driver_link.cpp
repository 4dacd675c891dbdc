#include "link/driver_link.h"

#include <cstring>

#include "link/records.h"
#include "platform/host_services.h"

namespace {

// The run's record of where its recorder sits, lent for the run's length (RecorderPlaceLoan);
// null between runs.
const RecorderPlace* gRunPlace = nullptr;

// A device with the recorder's ids is taken for the recorder being updated when no place is kept,
// or when the driver says it sits there.
bool AtKeptPlace(DriverHandle handle) {
  if (gRunPlace == nullptr || !gRunPlace->known) return true;
  DeviceLocation location = {};
  return Driver().locate != nullptr && Driver().locate(handle, &location) &&
         std::strncmp(location.text, gRunPlace->location.text, sizeof(location.text)) == 0;
}

uint32_t BulkLoop(uint8_t direction, uint8_t pipe, uint8_t* buffer, uint32_t length,
                  DriverResult* result) {
  uint32_t remaining = length;
  uint32_t offset = 0;
  int emptyPasses = 0;
  DriverResult outcome = DriverResult::kOk;
  while (remaining != 0) {
    uint32_t done = 0;
    outcome = BulkTransfer(direction, pipe, remaining, buffer + offset, &done);
    if (!Succeeded(outcome)) break;
    // A driver that claims more than was asked is not believed: the remainder must never wrap.
    if (done > remaining || done > kMaxBulkTransfer) {
      outcome = DriverResult::kShort;
      break;
    }
    if (done == 0) {
      if (++emptyPasses >= kMaxEmptyBulkPasses) {
        outcome = DriverResult::kShort;
        break;
      }
      continue;
    }
    emptyPasses = 0;
    remaining -= done;
    offset += done;
  }
  if (result != nullptr) *result = outcome;
  return offset;
}

enum class PresenceWait { kReached, kGaveUp, kSeveralRecorders };

// Polls until the recorder's presence equals wanted, or the phase's time runs out. A second
// recorder ends the wait at once: which of the two came back cannot be told. waitStart is when the
// whole wait began; phasesAfter the count of phases still to come.
PresenceWait WaitForPresence(bool wanted, uint64_t waitStart, uint64_t phasesAfter, bool* noticed) {
  const uint64_t start = Host().nowMs();
  for (;;) {
    const int recorders = CountRecorders();
    if (recorders > 1) return PresenceWait::kSeveralRecorders;
    if ((recorders == 1) == wanted) return PresenceWait::kReached;
    const uint64_t now = Host().nowMs();
    if (now - start >= kRestartPhaseLimitMs) return PresenceWait::kGaveUp;
    if (!*noticed && now - waitStart >= kLongRestartWaitMs && Host().restartWaitIsLong != nullptr) {
      *noticed = true;
      Host().restartWaitIsLong(kRestartPhaseLimitMs - (now - start) +
                               phasesAfter * kRestartPhaseLimitMs);
    }
    // The wait leaves the processor to the system instead of polling it flat out. The recorder
    // sees the same tests and exchanges; only the time between the tests of a phase grows.
    WaitForChange(false);
  }
}

// Counts the devices with the ids under all the names; with exactly one it is left open in handle.
// When there is none, notFound says why. A recorder that is not at the kept place counts only
// beside another one: alone it is not the recorder being updated.
int SearchDevices(DeviceIds ids, DriverHandle* handle, DriverResult* notFound) {
  *notFound = DriverResult::kGone;
  int matches = 0;
  DriverHandle first = 0;
  bool firstAtPlace = false;
  for (int digit = 0; digit < kDeviceNameCount; ++digit) {
    char name[16];
    BuildDeviceName(digit, name);
    DriverHandle candidate = 0;
    const DriverResult opened = Driver().open(name, &candidate);
    // The driver tells a recorder that it may not open from any other device that fails to open.
    if (opened == DriverResult::kAccessDenied) *notFound = opened;
    if (!Succeeded(opened)) continue;
    uint8_t descriptor[kDescriptorSize] = {};
    // Cleared ids: a reply that ends before them cannot match.
    std::memset(descriptor + 8, 0, 4);
    const bool read = Succeeded(Driver().readDescriptor(candidate, descriptor));
    const bool match = read && ReadLittleEndian16(descriptor + 8) == ids.vendorId &&
                       ReadLittleEndian16(descriptor + 10) == ids.productId;
    // The first match stays open while the rest of the names are looked at.
    if (match && ++matches == 1) {
      first = candidate;
      continue;
    }
    Driver().close(candidate);
  }
  const bool recorderIds = ids.vendorId == kVendorId && ids.productId == kProductId;
  if (matches == 1) firstAtPlace = !recorderIds || AtKeptPlace(first);
  if (matches == 1 && firstAtPlace) {
    *handle = first;
  } else if (matches >= 1) {
    Driver().close(first);
  }
  return matches == 1 && !firstAtPlace ? 0 : matches;
}

}  // namespace

RecorderPlaceLoan::RecorderPlaceLoan(const RecorderPlace* place) : previous_(gRunPlace) {
  gRunPlace = place;
}

RecorderPlaceLoan::~RecorderPlaceLoan() {
  gRunPlace = previous_;
}

DriverResult ExplainAbsence(DriverResult notFound) {
  if (notFound != DriverResult::kGone || Driver().explainAbsence == nullptr) return notFound;
  return Driver().explainAbsence();
}

const char* HintFor(DriverResult why) {
  return Driver().hintFor != nullptr ? Driver().hintFor(why) : nullptr;
}

void BuildDeviceName(int digit, char* name) {
  static const char kTemplate[] = "\\\\.\\ezusb-0";
  std::memcpy(name, kTemplate, sizeof(kTemplate));
  name[sizeof(kTemplate) - 2] = static_cast<char>('0' + digit);
}

DriverResult FindRecorder(DriverHandle* handle) {
  DriverResult notFound = DriverResult::kGone;
  const int recorders = SearchDevices(kRecorderIds, handle, &notFound);
  if (recorders == 1) return DriverResult::kOk;
  return recorders > 1 ? DriverResult::kSeveralRecorders : notFound;
}

int CountRecorders(DriverResult* notFound, RecorderPlace* place) {
  DriverHandle handle = 0;
  DriverResult why = DriverResult::kGone;
  const int recorders = SearchDevices(kRecorderIds, &handle, &why);
  if (place != nullptr) *place = {false, {}};
  if (recorders == 1) {
    if (place != nullptr && Driver().locate != nullptr) {
      place->known = Driver().locate(handle, &place->location);
    }
    Driver().close(handle);
  }
  if (notFound != nullptr) *notFound = why;
  return recorders;
}

int CountDevices(DeviceIds ids, DriverResult* notFound) {
  DriverHandle handle = 0;
  DriverResult why = DriverResult::kGone;
  const int devices = SearchDevices(ids, &handle, &why);
  if (devices == 1) Driver().close(handle);
  if (notFound != nullptr) *notFound = why;
  return devices;
}

bool IsRecorderPresent() {
  return CountRecorders() == 1;
}

DriverResult SendVendorRequest(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                               uint16_t length, uint8_t* buffer) {
  DriverHandle handle = 0;
  const DriverResult found = FindRecorder(&handle);
  if (!Succeeded(found)) return found;
  uint8_t block[kVendorRequestBlockSize];
  PackVendorRequestBlock(VendorRequestToDevice(direction, request, value, index), block);
  const DriverResult result =
      Driver().vendorRequest(handle, block, length == 0 ? nullptr : buffer, length);
  Driver().close(handle);
  return result;
}

DriverResult BulkTransfer(uint8_t direction, uint8_t pipe, uint32_t length, uint8_t* buffer,
                          uint32_t* done) {
  if (direction != kDirectionOut && direction != kDirectionIn) return DriverResult::kOther;
  DriverHandle handle = 0;
  const DriverResult found = FindRecorder(&handle);
  if (!Succeeded(found)) return found;
  uint8_t block[kPipeBlockSize];
  PackPipeBlock(pipe, block);
  const uint32_t asked = length > kMaxBulkTransfer ? kMaxBulkTransfer : length;
  const DriverResult result = direction == kDirectionIn
                                  ? Driver().bulkRead(handle, block, buffer, asked, done)
                                  : Driver().bulkWrite(handle, block, buffer, asked, done);
  Driver().close(handle);
  return result;
}

uint32_t BulkReadAll(uint8_t* buffer, uint32_t length, DriverResult* result) {
  return BulkLoop(kDirectionIn, kReadPipe, buffer, length, result);
}

uint32_t BulkWriteAll(uint8_t* buffer, uint32_t length, DriverResult* result) {
  return BulkLoop(kDirectionOut, kWritePipe, buffer, length, result);
}

RestartOutcome WaitForRestart() {
  const uint64_t start = Host().nowMs();
  bool noticed = false;
  // A recorder that never left has not restarted: it must not be taken for one that came back.
  const PresenceWait left = WaitForPresence(false, start, 1, &noticed);
  if (left == PresenceWait::kSeveralRecorders) return RestartOutcome::kSeveralRecorders;
  if (left == PresenceWait::kGaveUp) return RestartOutcome::kStayed;
  const PresenceWait back = WaitForPresence(true, start, 0, &noticed);
  if (back == PresenceWait::kSeveralRecorders) return RestartOutcome::kSeveralRecorders;
  if (back == PresenceWait::kGaveUp) return RestartOutcome::kNotBack;
  return RestartOutcome::kBack;
}
