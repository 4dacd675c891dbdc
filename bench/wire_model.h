// The time that a list of exchanges takes on a full-speed USB bus at its theoretical best.
//
// Model: 12 Mbit/s, no bit stuffing, no retries or NAKs, no other traffic, and the host schedules
// every transaction back to back with no idle time between transfers or frames (start-of-frame
// packets are ignored). Every exchange of the simulated recorder's log becomes:
//   - a vendor request: one control transfer: setup stage, data stage in packets of at most 64
//     bytes (none when it carried no data), status stage;
//   - a bulk read or write: one bulk transfer in packets of at most 64 bytes (one zero-length
//     packet when it moved nothing).
// Protocol overhead per transfer follows the full-speed transaction limits of USB 2.0 (section
// 5.11.3): 13 bytes for each bulk transaction (token, data and handshake packets with their sync
// fields, PIDs, CRCs and inter-packet gaps) and 45 bytes for a control transfer with one data
// packet (setup, data and status stages). Each further data packet of a control transfer costs a
// bulk transaction's 13 bytes; a control transfer without data stage costs 45 - 13 = 32 bytes.
// Device descriptor reads of the link's search are answered by the host's driver from the
// descriptor it keeps and do not reach the bus; their cost if they did is given apart.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/recorder.h"

inline constexpr uint64_t kFullSpeedBitsPerSecond = 12000000;
inline constexpr uint32_t kFullSpeedMaxPacket = 64;
inline constexpr uint32_t kFullSpeedFrameBytes = 1500;  // 12000 bit times in 1 ms
inline constexpr uint32_t kTransactionOverheadBytes = 13;
inline constexpr uint32_t kControlOverheadBytes = 45;
inline constexpr uint32_t kDescriptorBytes = 18;

constexpr uint64_t PacketsFor(uint64_t dataBytes) {
  return (dataBytes + kFullSpeedMaxPacket - 1) / kFullSpeedMaxPacket;
}

// Bytes on the bus for one control transfer with dataBytes in its data stage.
constexpr uint64_t ControlWireBytes(uint64_t dataBytes) {
  const uint64_t packets = PacketsFor(dataBytes);
  if (packets == 0) return kControlOverheadBytes - kTransactionOverheadBytes;
  return kControlOverheadBytes + dataBytes + (packets - 1) * kTransactionOverheadBytes;
}

// Bytes on the bus for one bulk transfer of dataBytes.
constexpr uint64_t BulkWireBytes(uint64_t dataBytes) {
  const uint64_t packets = PacketsFor(dataBytes) == 0 ? 1 : PacketsFor(dataBytes);
  return dataBytes + packets * kTransactionOverheadBytes;
}

constexpr double WireMicroseconds(uint64_t wireBytes) {
  return static_cast<double>(wireBytes) * 8.0 * 1e6 / static_cast<double>(kFullSpeedBitsPerSecond);
}

struct WireTally {
  uint32_t controlTransfers;
  uint64_t controlDataBytes;
  uint32_t bulkTransfers;
  uint64_t bulkDataBytes;
  uint64_t wireBytes;
  double wireUs;
  // Extra bus time if every descriptor read of the search were a control transfer of its own.
  uint64_t descriptorReads;
  double descriptorWireUs;
};

// Counts a log of exchanges: the data bytes each one actually carried (a short reply ends a data
// stage early) decide its packets.
WireTally TallyExchanges(const std::vector<SimExchange>& exchanges, uint64_t descriptorReads);
