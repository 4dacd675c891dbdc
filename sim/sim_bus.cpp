/*
 * Models the simulated bus and each recorder's presence on it. The active recorder, taken from the
 * wired run, owns the slot table and any second recorder, and SimRecorderAt routes an open slot to
 * one of the two. Each open polls a presence through SimFoundByOpen, which counts down a restart's
 * lingering polls and then its absent polls. SimAfterExchange brings in a late second recorder and
 * pauses for a slow bus.
 */
#include "sim/sim_bus.h"

#include "platform/host_services.h"
#include "sim/recorder.h"
#include "sim/sim_run.h"

namespace {

// An unplugged recorder that was given a time arrives once that time has come.
bool OnBus(SimPresence* p) {
  // A bricked recorder is never found, even when it is plugged.
  if (p->bricked) return false;
  // Arrival is checked only when the recorder is looked for. So plugged turns true on the first
  // look at or after plugAtMs, and then stays true.
  if (!p->plugged && p->plugAtMs != kSimNever && Host().nowMs() >= p->plugAtMs) p->plugged = true;
  return p->plugged;
}

}  // namespace

void ResetSimBus(SimBus* bus) {
  // Every slot is emptied first, so only slot 0 holds a recorder afterwards.
  for (SimSlot& slot : bus->slots) slot = SimSlot::kEmpty;
  bus->recorderSlot = 0;
  bus->slots[0] = SimSlot::kRecorder;
  bus->exchangeMs = 0;
  bus->second.reset();
  bus->secondSlot = -1;
  bus->secondArrivesAfter = 0;
}

void ResetSimPresence(SimPresence* p) {
  p->plugged = true;
  p->plugAtMs = kSimNever;
  p->absentPolls = 0;
  p->restartAbsentPolls = kSimRestartAbsentPolls;
  p->lingerPolls = 0;
  p->restartLingerPolls = 0;
  p->restarting = false;
  p->bricked = false;
}

SimRecorder* AddSimSecondRecorder(SimRecorder* bus, int slot, uint32_t arrivesAfter) {
  auto second = std::make_shared<SimRecorder>();
  ResetSimRecorder(second.get());
  second->device.bootLoaderVersion = kSimSecondBootLoaderVersion;
  SetSimFirmware(second.get(), true, kSimSecondFirmwareVersion);
  SetSimSerial(second.get(), kSimSecondSerial);
  // An arrivesAfter of 0 puts it on the bus at once. Any other value keeps it unplugged until
  // SimAfterExchange sees that many exchanges.
  second->presence.plugged = arrivesAfter == 0;
  bus->bus.second = second;
  bus->bus.secondSlot = slot;
  bus->bus.secondArrivesAfter = arrivesAfter;
  bus->bus.slots[slot] = SimSlot::kSecondRecorder;
  return second.get();
}

SimRecorder* ActiveSimRecorder() {
  const SimRun* run = WiredSimRun();
  return run != nullptr ? run->recorder : nullptr;
}

bool SimIsRecorderSlot(SimSlot slot) {
  return slot == SimSlot::kRecorder || slot == SimSlot::kSecondRecorder;
}

SimRecorder* SimRecorderAt(DriverHandle slot) {
  SimRecorder* active = ActiveSimRecorder();
  // Any slot not marked for the second recorder, empty slots included, maps to the active
  // recorder.
  if (active->bus.slots[slot] == SimSlot::kSecondRecorder && active->bus.second)
    return active->bus.second.get();
  return active;
}

bool SimFoundByOpen(SimPresence* p) {
  bool found = OnBus(p);
  // Lingering is counted down before absence. With lingerPolls 2 and absentPolls 3, polls 1–2 find
  // it, polls 3–5 do not, and poll 6 does. restarting is cleared on poll 3.
  if (found && p->lingerPolls > 0) {
    p->lingerPolls--;  // still shutting down, still on the bus
  } else if (found) {
    p->restarting = false;
    if (p->absentPolls > 0) {
      p->absentPolls--;
      found = false;
    }
  }
  return found;
}

void SimUnplug(SimPresence* p) {
  p->plugged = false;
  // Unplugging also cancels any planned arrival time.
  p->plugAtMs = kSimNever;
}

// The two logs' sizes are compared for equality, so the arrival fires only on the call that sees
// exactly secondArrivesAfter exchanges in total.
void SimAfterExchange() {
  const SimRecorder* active = ActiveSimRecorder();
  const SimBus& bus = active->bus;
  SimRecorder* second = bus.second.get();
  // The second recorder arrives right after the run's exchange that it waits for.
  if (second != nullptr && !second->presence.plugged && bus.secondArrivesAfter != 0 &&
      active->log.exchanges.size() + second->log.exchanges.size() == bus.secondArrivesAfter)
    second->presence.plugged = true;
  // The bus is slow for every device on it.
  if (bus.exchangeMs > 0) Host().pauseMs(bus.exchangeMs);
}
