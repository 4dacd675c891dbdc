// What the model logs: every exchange that reached a recorder, and the counts of the driver calls
// around them (opens, descriptor reads, searches that only looked).
#pragma once

#include <cstdint>
#include <vector>

struct SimExchange {
  enum Op : uint8_t { kVendor, kBulkRead, kBulkWrite } op;
  uint8_t direction;  // vendor: 0 out, 1 in
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint32_t length;
  uint8_t pipe;
  uint32_t done;  // bulk: bytes moved; vendor: bytes of the data stage carried
  bool ok;
  std::vector<uint8_t> data;  // vendor OUT: the bytes sent; vendor IN: the reply given
  const char* reason;         // why it failed (a refusal or an injected fault); null when ok
};

// A recorder's log. The driver calls, opens, descriptor reads and open handles are counted in the
// log of the active recorder, the one that keeps the bus.
struct SimExchangeLog {
  std::vector<SimExchange> exchanges;
  uint64_t opens;
  uint64_t descriptorReads;
  uint64_t driverCalls;
  uint64_t presenceTests;  // searches that reached the recorder's slot and carried no exchange
  bool openIdle;           // the recorder is open and nothing was exchanged yet
  int openHandles;
};

void ResetSimExchangeLog(SimExchangeLog* log);
// 1-based: the number that the next exchange of this recorder gets.
uint32_t SimNextExchangeNumber(const SimExchangeLog& log);
// The recorder is opened; a close with nothing exchanged since counts as a presence test.
void SimLogOpened(SimExchangeLog* log);
void SimLogClosed(SimExchangeLog* log);
