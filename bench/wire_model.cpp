#include "bench/wire_model.h"

// The model reproduces the per-frame limits that USB 2.0 tabulates for full speed: at most 13
// control transfers with 64 data bytes and at most 19 bulk transactions of 64 bytes fit in a frame.
static_assert(ControlWireBytes(64) == 109);
static_assert(13 * ControlWireBytes(64) <= kFullSpeedFrameBytes);
static_assert(14 * ControlWireBytes(64) > kFullSpeedFrameBytes);
static_assert(BulkWireBytes(64) == 77);
static_assert(19 * BulkWireBytes(64) <= kFullSpeedFrameBytes);
static_assert(20 * BulkWireBytes(64) > kFullSpeedFrameBytes);
// Packet boundaries: 65 data bytes need a second packet with its own overhead.
static_assert(ControlWireBytes(65) == ControlWireBytes(64) + 1 + kTransactionOverheadBytes);
static_assert(BulkWireBytes(16384) == 16384 + 256 * kTransactionOverheadBytes);
static_assert(BulkWireBytes(2112) == 2112 + 33 * kTransactionOverheadBytes);
static_assert(BulkWireBytes(0) == kTransactionOverheadBytes);

WireTally TallyExchanges(const std::vector<SimExchange>& exchanges, uint64_t descriptorReads) {
  WireTally tally{};
  for (const SimExchange& exchange : exchanges) {
    if (exchange.op == SimExchange::kVendor) {
      tally.controlTransfers++;
      tally.controlDataBytes += exchange.done;
      tally.wireBytes += ControlWireBytes(exchange.done);
    } else {
      tally.bulkTransfers++;
      tally.bulkDataBytes += exchange.done;
      tally.wireBytes += BulkWireBytes(exchange.done);
    }
  }
  tally.wireUs = WireMicroseconds(tally.wireBytes);
  tally.descriptorReads = descriptorReads;
  tally.descriptorWireUs = WireMicroseconds(descriptorReads * ControlWireBytes(kDescriptorBytes));
  return tally;
}
