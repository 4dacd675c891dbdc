// Code-memory programming: the recorder's first 21 code pages, written 64 bytes at a time.
#pragma once

#include <cstdint>

#include "protocol/step_failure.h"

inline constexpr uint32_t kCodePageSize = 512;
inline constexpr uint32_t kCodePageCount = 21;
inline constexpr uint32_t kCodeChunkSize = 64;
inline constexpr uint32_t kCodeChunksPerPage = kCodePageSize / kCodeChunkSize;
inline constexpr uint32_t kProgrammedCodeSize = kCodePageSize * kCodePageCount;  // 0x2A00
inline constexpr uint16_t kBootLoaderEntryPage = 0x0200;

// Sends all 189 erase and write requests; true when every one of them succeeded.
[[nodiscard]] bool ProgramCodeMemory(StepFailure* failure, const uint8_t* image);
// Erases code page 0x0200, restarts the recorder and waits until it is back. The results of the
// two requests are not examined; false when the recorder did not leave the bus and come back,
// so it cannot be running its boot loader. The erase is the first change to the recorder: the
// caller holds ending requests from here on.
[[nodiscard]] bool EnterBootLoader(StepFailure* failure);
