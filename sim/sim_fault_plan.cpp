/*
 * Applies a run's fault plan to each exchange. One fault is chosen by exchange number, per-code
 * fail rules are counted on every vendor request, and every restart is counted so that the planned
 * one can be withheld. The vendor and bulk checks turn a fault into a reason string, or null when
 * nothing fails. An unplug fault also takes the recorder off the bus.
 */
#include "sim/sim_fault_plan.h"

#include "sim/sim_bus.h"

namespace {

constexpr size_t kRequestCodeCount = 256;  // every 8-bit request code

bool FailsByRule(SimFaultPlan* plan, uint8_t request) {
  // The count rises before rules are matched, so a rule with nth 2 fails the second request of
  // that code even when the first one failed.
  const uint32_t count = ++plan->requestCounts[request];
  for (const SimFailRule& rule : plan->failRules) {
    if (rule.request == request && (rule.nth == 0 || rule.nth == count)) return true;
  }
  return false;
}

const char* Unplug(SimPresence* presence) {
  SimUnplug(presence);
  return "unplugged";
}

}  // namespace

void ResetSimFaultPlan(SimFaultPlan* plan) {
  plan->failRules.clear();
  plan->requestCounts.assign(kRequestCodeCount, 0);
  plan->faultAtExchange = 0;
  plan->faultKind = SimFaultKind::kNone;
  plan->noRestartAt = 0;
  plan->restarts = 0;
}

SimFaultKind SimFaultAt(const SimFaultPlan& plan, uint32_t exchangeNumber) {
  if (plan.faultAtExchange != 0 && exchangeNumber == plan.faultAtExchange) return plan.faultKind;
  return SimFaultKind::kNone;
}

const char* SimVendorFault(SimFaultPlan* plan, SimFaultKind fault, uint8_t request, bool in,
                           SimPresence* presence) {
  // This is evaluated before the other checks so that an unplug or an exchange fault still
  // advances the code's count.
  const bool ruleFails = FailsByRule(plan, request);
  if (fault == SimFaultKind::kUnplug) return Unplug(presence);
  if (fault == SimFaultKind::kFail || ruleFails) return "failure injected";
  if (fault == SimFaultKind::kShort && !in) return "failure injected (no short write)";
  return nullptr;
}

const char* SimBulkFault(SimFaultKind fault, SimPresence* presence) {
  if (fault == SimFaultKind::kUnplug) return Unplug(presence);
  if (fault == SimFaultKind::kFail) return "failure injected";
  return nullptr;
}

bool SimRestartHappens(SimFaultPlan* plan, SimFaultKind fault) {
  plan->restarts++;
  // The counter rises even for a withheld restart. With noRestartAt 2, the second restart returns
  // false and a third returns true.
  return fault != SimFaultKind::kNoRestart && plan->restarts != plan->noRestartAt;
}
