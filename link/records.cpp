#include "link/records.h"

void PackVendorRequestBlock(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t block[kVendorRequestBlockSize]) {
  block[0] = direction;
  block[1] = 2;  // vendor request
  block[2] = 0;  // recipient: the device
  block[3] = 0;
  block[4] = request;
  block[5] = 0;
  WriteLittleEndian16(value, block + 6);
  WriteLittleEndian16(index, block + 8);
}

void PackPipeBlock(uint8_t pipe, uint8_t block[kPipeBlockSize]) {
  WriteLittleEndian32(pipe, block);  // the pipe number, zero-extended
}
