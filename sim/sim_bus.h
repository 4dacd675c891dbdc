// The bus that the model's recorders sit on: ten slots and what each holds, the second recorder
// that may join the first, and how a recorder is present there (plugged in or arriving later,
// leaving for a restart, gone for good).
#pragma once

#include <cstdint>
#include <memory>

#include "link/driver_steps.h"

inline constexpr int kSimSlotCount = 10;  // slots 0 to 9; the link tries 0 to 8
inline constexpr uint32_t kSimRestartAbsentPolls = 3;
inline constexpr uint16_t kSimOtherVendorId = 0x04B4;
inline constexpr uint16_t kSimOtherProductId = 0x8613;
inline constexpr uint64_t kSimNever = UINT64_MAX;
// The second recorder that the model can put on the bus, unless told otherwise.
inline constexpr uint16_t kSimSecondBootLoaderVersion = 0x0201;
inline constexpr uint16_t kSimSecondFirmwareVersion = 0x0103;
inline constexpr char kSimSecondSerial[] = "SECOND0001";

enum class SimSlot : uint8_t { kEmpty, kRecorder, kOtherDevice, kSecondRecorder };

struct SimRecorder;

// The slots, as the first recorder (the one the driver steps are given) keeps them.
struct SimBus {
  SimSlot slots[kSimSlotCount];
  int recorderSlot;
  uint32_t exchangeMs;  // each request and transfer takes this long: a slow bus; 0: at once
  // A second recorder on the same bus, at secondSlot, with a device, a log and a presence of its
  // own (its bus is not used); null when there is none. Absent at start when secondArrivesAfter
  // is not 0: it arrives right after that many exchanges of the run (both recorders' together).
  std::shared_ptr<SimRecorder> second;
  int secondSlot;
  uint32_t secondArrivesAfter;
};

// Whether a recorder is found at its slot. A poll is one open of its slot by a search of the link:
// a presence test, or the search before a request or transfer.
struct SimPresence {
  bool plugged;
  uint64_t plugAtMs;  // when an unplugged recorder arrives; kSimNever keeps it away
  // After a restart: polls that still find nothing, and how many each restart begins with.
  uint32_t absentPolls;
  uint32_t restartAbsentPolls;
  // After a restart request: polls that still find it, before it leaves, and how many each
  // restart begins with. Meanwhile it is shutting down and refuses every request.
  uint32_t lingerPolls;
  uint32_t restartLingerPolls;
  bool restarting;
  bool bricked;  // its boot loader is gone: off the bus for good
};

// The recorder at slot 0 of an otherwise empty bus, alone.
void ResetSimBus(SimBus* bus);
// Plugged in and on the bus; a restart keeps it away for kSimRestartAbsentPolls polls.
void ResetSimPresence(SimPresence* presence);

// Puts a second recorder (boot loader 2.1, firmware 1.3, serial SECOND0001, running) at a free
// slot of the bus; arrivesAfter as secondArrivesAfter. Returns it for further setting up.
SimRecorder* AddSimSecondRecorder(SimRecorder* bus, int slot, uint32_t arrivesAfter);

// The recorder the simulated driver steps talk to, that of the run lent to the model (sim_run.h):
// it keeps the bus. Null while no run is.
SimRecorder* ActiveSimRecorder();

bool SimIsRecorderSlot(SimSlot slot);
// The recorder behind an open slot of the active bus: the second recorder at its slot, the
// bus's own elsewhere.
SimRecorder* SimRecorderAt(DriverHandle slot);
// A poll of the recorder's slot: whether it finds the recorder there. Counts down the polls that
// a restart keeps it lingering or away.
bool SimFoundByOpen(SimPresence* presence);
// Pulled out: off the bus until it is plugged in again.
void SimUnplug(SimPresence* presence);
// What follows each exchange on the bus: the second recorder arrives when its exchange has come,
// and a slow bus takes its time.
void SimAfterExchange();
