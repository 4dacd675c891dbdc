/*
 * Keeps a recorder's log of exchanges and call counts. An open followed by a close that still
 * finds openIdle set counts as one presence test.
 */
#include "sim/sim_exchange_log.h"

void ResetSimExchangeLog(SimExchangeLog* log) {
  log->exchanges.clear();
  log->opens = 0;
  log->descriptorReads = 0;
  log->driverCalls = 0;
  log->presenceTests = 0;
  log->openIdle = false;
  log->openHandles = 0;
}

uint32_t SimNextExchangeNumber(const SimExchangeLog& log) {
  // With three exchanges logged, the next gets number 4.
  return static_cast<uint32_t>(log.exchanges.size()) + 1;
}

void SimLogOpened(SimExchangeLog* log) {
  log->openIdle = true;
}

void SimLogClosed(SimExchangeLog* log) {
  if (log->openIdle) log->presenceTests++;
  log->openIdle = false;
}
