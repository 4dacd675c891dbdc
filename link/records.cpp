/*
 * Builds, packs and reads the 10-byte vendor-request record and the 4-byte pipe record.
 * VendorRequestOfSetup splits a set-up packet's request-type byte into the record's three fields,
 * and RequestTypeOf joins them back, refusing any field too wide for its bits. Pack and Unpack
 * place the fields at fixed offsets, low byte first, so that unpacking a packed block gives the
 * same fields.
 */
#include "link/records.h"

VendorRequestBlock VendorRequestToDevice(uint8_t direction, uint8_t request, uint16_t value,
                                         uint16_t index) {
  return {direction, kVendorRequestKind, kDeviceRecipient, 0, request, 0, value, index};
}

VendorRequestBlock VendorRequestOfSetup(uint8_t requestType, uint8_t request, uint16_t value,
                                        uint16_t index) {
  // Example: 0xC0 splits into direction 1 (bit 7), kind 2 (bits 6-5) and recipient 0 (bits 4-0);
  // reserved and unused stay 0.
  return {static_cast<uint8_t>(requestType >> 7),
          static_cast<uint8_t>((requestType >> 5) & 3),
          static_cast<uint8_t>(requestType & 31),
          0,
          request,
          0,
          value,
          index};
}

void PackVendorRequestBlock(const VendorRequestBlock& fields,
                            uint8_t block[kVendorRequestBlockSize]) {
  block[0] = fields.direction;
  block[1] = fields.requestKind;
  block[2] = fields.recipient;
  block[3] = fields.reserved;
  block[4] = fields.request;
  block[5] = fields.unused;
  // Value takes bytes 6-7 and index bytes 8-9, each low byte first whatever the host's order.
  WriteLittleEndian16(fields.value, block + 6);
  WriteLittleEndian16(fields.index, block + 8);
}

VendorRequestBlock UnpackVendorRequestBlock(const uint8_t block[kVendorRequestBlockSize]) {
  return {block[0],
          block[1],
          block[2],
          block[3],
          block[4],
          block[5],
          ReadLittleEndian16(block + 6),
          ReadLittleEndian16(block + 8)};
}

bool RequestTypeOf(const VendorRequestBlock& fields, uint8_t* requestType) {
  // Each field must fit its bits (1, 2 and 5) or it would spill into its neighbour; direction 1,
  // kind 2 and recipient 0 give 0xC0.
  if (fields.direction > 1 || fields.requestKind > 3 || fields.recipient > 31) return false;
  *requestType =
      static_cast<uint8_t>((fields.direction << 7) | (fields.requestKind << 5) | fields.recipient);
  return true;
}

void PackPipeBlock(uint8_t pipe, uint8_t block[kPipeBlockSize]) {
  WriteLittleEndian32(pipe, block);  // the pipe number, zero-extended
}

uint32_t UnpackPipeBlock(const uint8_t block[kPipeBlockSize]) {
  return ReadLittleEndian32(block);
}
