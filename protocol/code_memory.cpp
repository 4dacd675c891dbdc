#include "protocol/code_memory.h"

#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"
#include "platform/host_services.h"
#include "protocol/command_set.h"

bool ProgramCodeMemory(const uint8_t* image) {
  bool ok = true;
  for (uint32_t page = 0; page < kCodePageCount; ++page) {
    const uint16_t base = static_cast<uint16_t>(page * kCodePageSize);
    uint8_t eraseReply[2];
    ok = SendVendorRequest(kDirectionIn, kEraseCodePage, base, 0, sizeof(eraseReply), eraseReply) &&
         ok;
    for (uint32_t chunk = 0; chunk < kCodeChunksPerPage; ++chunk) {
      const uint16_t address = static_cast<uint16_t>(base + chunk * kCodeChunkSize);
      // A copy, so the image stays read-only whatever the driver does with its buffer.
      uint8_t data[kCodeChunkSize];
      std::memcpy(data, image + address, kCodeChunkSize);
      ok = SendVendorRequest(kDirectionOut, kWriteCodeMemory, address, 0, kCodeChunkSize, data) &&
           ok;
    }
  }
  return ok;
}

bool EnterBootLoader() {
  // The erase below is the first change to the recorder: from here on the write is held.
  Host().holdEndingSignals();
  uint8_t eraseReply[2];
  SendVendorRequest(kDirectionIn, kEraseCodePage, kBootLoaderEntryPage, 0, sizeof(eraseReply),
                    eraseReply);
  SendVendorRequest(kDirectionIn, kRestartRecorder, 0, 0, 0, nullptr);
  return WaitForRestart();
}
