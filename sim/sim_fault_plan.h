// The faults planned for a run: requests of a code that fail (each one or the N-th), one exchange
// that fails, unplugs the recorder, comes back a byte short or causes no restart, and the N-th
// restart of the run that does not happen.
#pragma once

#include <cstdint>
#include <vector>

struct SimPresence;

// kNoRestart: the exchange is carried out, but the restart that it would cause (RestartRecorder,
// or the recorder's own restart after ConfirmBootLoader) does not happen.
enum class SimFaultKind : uint8_t { kNone, kFail, kUnplug, kShort, kNoRestart };

struct SimFailRule {
  uint8_t request;
  uint32_t nth;  // 0: every request of that code
};

struct SimFaultPlan {
  std::vector<SimFailRule> failRules;
  std::vector<uint32_t> requestCounts;  // per request code
  uint32_t faultAtExchange;             // 1-based; 0: none
  SimFaultKind faultKind;
  uint32_t noRestartAt;  // 1-based: this restart of the run does not happen; 0: none
  uint32_t restarts;     // restarts that exchanges caused, those that did not happen included
};

// No fault planned.
void ResetSimFaultPlan(SimFaultPlan* plan);
// The fault planned for the exchange with this number (see SimNextExchangeNumber), if any.
SimFaultKind SimFaultAt(const SimFaultPlan& plan, uint32_t exchangeNumber);
// What the plan does to a vendor request before the recorder looks at it: why it fails, or null.
// Counts the request by its code (the fail rules' N) whatever the outcome. An unplugging fault
// takes the recorder off the bus; a short fault fails a request that sends data.
const char* SimVendorFault(SimFaultPlan* plan, SimFaultKind fault, uint8_t request, bool in,
                           SimPresence* presence);
// The same for a bulk transfer, which no fail rule reaches.
const char* SimBulkFault(SimFaultKind fault, SimPresence* presence);
// A restart that an exchange causes: counted, and false when the plan withholds it.
bool SimRestartHappens(SimFaultPlan* plan, SimFaultKind fault);
