// Storage page access: set-up requests with big-endian records, then the pages on the bulk pipes.
#pragma once

#include <cstdint>

#include "protocol/step_failure.h"

inline constexpr uint32_t kStoragePageSize = 2112;
inline constexpr uint32_t kStoragePagesPerBlock = 64;
inline constexpr uint32_t kStorageBlockSize = kStoragePageSize * kStoragePagesPerBlock;
inline constexpr uint32_t kStoragePageRequestSize = 19;
inline constexpr uint32_t kStorageEraseRequestSize = 5;

struct StoragePageRequest {
  uint8_t unit;
  uint16_t pageSize;
  uint16_t wordA;
  uint16_t wordB;
  uint32_t pageCount;
  uint32_t firstPage;
  uint16_t wordC;
};

struct StorageEraseRequest {
  uint8_t unit;
  uint32_t firstPage;
};

void PackStoragePageRequest(const StoragePageRequest& request,
                            uint8_t bytes[kStoragePageRequestSize]);
void PackStorageEraseRequest(const StorageEraseRequest& request,
                             uint8_t bytes[kStorageEraseRequestSize]);

// Each returns whether its set-up request succeeded, and only that (the names are the command
// set's): what the bulk part moved comes back in *moved when given, and every failed request or
// transfer is kept in failure, the record of the step that sends it.
[[nodiscard]] bool ReadStoragePages(StepFailure* failure, uint8_t* buffer, uint32_t firstPage,
                                    uint32_t pageCount, uint32_t* moved = nullptr);
[[nodiscard]] bool WriteStoragePage(StepFailure* failure, uint8_t* buffer, uint32_t page,
                                    uint32_t* moved = nullptr);
[[nodiscard]] bool EraseStorageBlock(StepFailure* failure, uint8_t unit, uint16_t block);
