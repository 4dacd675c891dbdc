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
    // Every request goes out whatever the earlier ones gave.
    ok = EraseCodePage(base) && ok;
    for (uint32_t chunk = 0; chunk < kCodeChunksPerPage; ++chunk) {
      const uint16_t address = static_cast<uint16_t>(base + chunk * kCodeChunkSize);
      ok = WriteCodeMemory(address, image + address) && ok;
    }
  }
  return ok;
}

bool EnterBootLoader() {
  // The erase below is the first change to the recorder: from here on the write is held.
  Host().holdEndingSignals();
  // Neither result is examined: only the recorder leaving the bus and coming back shows that it
  // took them.
  (void)EraseCodePage(kBootLoaderEntryPage);
  (void)RestartRecorder();
  return WaitForRestart();
}
