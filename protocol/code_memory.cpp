#include "protocol/code_memory.h"

#include <cstring>

#include "link/driver_link.h"
#include "link/records.h"
#include "protocol/command_set.h"
#include "protocol/step_failure.h"

bool ProgramCodeMemory(StepFailure* failure, const uint8_t* image) {
  bool ok = true;
  for (uint32_t page = 0; page < kCodePageCount; ++page) {
    const uint16_t base = static_cast<uint16_t>(page * kCodePageSize);
    const auto pageNumber = static_cast<int32_t>(page);
    // Every request goes out whatever the earlier ones gave.
    ok = NoteRequest(failure, EraseCodePage(base), kEraseCodePage, pageNumber) && ok;
    for (uint32_t chunk = 0; chunk < kCodeChunksPerPage; ++chunk) {
      const uint16_t address = static_cast<uint16_t>(base + chunk * kCodeChunkSize);
      ok = NoteRequest(failure, WriteCodeMemory(address, image + address), kWriteCodeMemory,
                       pageNumber, static_cast<int32_t>(chunk)) &&
           ok;
    }
  }
  return ok;
}

bool EnterBootLoader(StepFailure* failure) {
  // Neither result is examined: only the recorder leaving the bus and coming back shows that it
  // took them. A failed erase is kept as a cause all the same. The restart request's result is
  // not even kept: a recorder may leave the bus before it has answered.
  (void)NoteRequest(failure, EraseCodePage(kBootLoaderEntryPage), kEraseCodePage,
                    static_cast<int32_t>(kBootLoaderEntryPage / kCodePageSize));
  (void)RestartRecorder();
  return NoteRestart(failure, WaitForRestart());
}
