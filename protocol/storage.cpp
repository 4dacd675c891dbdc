/*
 * Packs the storage set-up records into big-endian bytes and runs the three storage operations
 * with them. A read or a write sends a set-up request that carries the page record, then moves the
 * pages on the bulk pipe. An erase sends the erase record and then asks for a status byte. Each
 * request and transfer is noted in the caller's StepFailure. The returned bool follows the set-up
 * alone, or, for an erase, the status byte alone.
 */
#include "protocol/storage.h"

#include "link/driver_link.h"
#include "link/records.h"
#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "protocol/step_failure.h"

namespace {

// The set-up's result, kept as the step's failure under the request and its pages.
bool SendSetUp(StepFailure* failure, uint8_t request, uint32_t firstPage, uint32_t pageCount) {
  // The fields go in struct order: unit 0, page size kStoragePageSize, the two fixed words of 1,
  // the page count, the first page, and a closing word of 0. For example, pages 128 to 131 give
  // pageCount 4 and firstPage 128.
  StoragePageRequest record = {0, kStoragePageSize, 1, 1, pageCount, firstPage, 0};
  uint8_t bytes[kStoragePageRequestSize];
  PackStoragePageRequest(record, bytes);
  // The set-up's result is both noted and returned, so the caller learns whether the pages were
  // set up even when the transfer that follows fails.
  return NoteRequest(failure, StoragePagesSetUp(request, bytes), request,
                     static_cast<int32_t>(firstPage), kNoPlace, pageCount);
}

// A transfer that did not move all of its pages is kept under the set-up's request.
void NoteTransfer(StepFailure* failure, DriverResult result, uint8_t request, uint32_t firstPage,
                  uint32_t pageCount) {
  (void)NoteRequest(failure, result, request, static_cast<int32_t>(firstPage), kNoPlace, pageCount);
}

}  // namespace

// The layout is 19 bytes, kStoragePageRequestSize: byte 0 the unit, 1–2 page size, 3–4 wordA, 5–6
// reserved, 7–8 wordB, 9–12 page count, 13–16 first page, 17–18 wordC.
void PackStoragePageRequest(const StoragePageRequest& request,
                            uint8_t bytes[kStoragePageRequestSize]) {
  bytes[0] = request.unit;
  WriteBigEndian16(request.pageSize, bytes + 1);
  WriteBigEndian16(request.wordA, bytes + 3);
  // The two reserved bytes have no field in the struct and are always written as zero.
  WriteBigEndian16(0, bytes + 5);
  WriteBigEndian16(request.wordB, bytes + 7);
  WriteBigEndian32(request.pageCount, bytes + 9);
  WriteBigEndian32(request.firstPage, bytes + 13);
  WriteBigEndian16(request.wordC, bytes + 17);
}

// The layout is 5 bytes: the unit in byte 0, then the first page in bytes 1–4.
void PackStorageEraseRequest(const StorageEraseRequest& request,
                             uint8_t bytes[kStorageEraseRequestSize]) {
  bytes[0] = request.unit;
  WriteBigEndian32(request.firstPage, bytes + 1);
}

bool ReadStoragePages(StepFailure* failure, uint8_t* buffer, uint32_t firstPage, uint32_t pageCount,
                      uint32_t* moved) {
  const bool ok = SendSetUp(failure, kStorageReadPages, firstPage, pageCount);
  DriverResult result = DriverResult::kOk;
  // The bulk read runs even when the set-up failed, so its own failure is noted as well. The
  // buffer must hold pageCount * 2112 bytes; for example, 3 pages take 6336 bytes.
  const uint32_t count = BulkReadAll(buffer, pageCount * kStoragePageSize, &result);
  NoteTransfer(failure, result, kStorageReadPages, firstPage, pageCount);
  // moved is optional; the count goes back only when a place for it is given.
  if (moved != nullptr) *moved = count;
  return ok;
}

// Writes exactly one page: kStoragePageSize bytes taken from buffer, after a set-up for that
// single page.
bool WriteStoragePage(StepFailure* failure, uint8_t* buffer, uint32_t page, uint32_t* moved) {
  const bool ok = SendSetUp(failure, kStorageWritePages, page, 1);
  DriverResult result = DriverResult::kOk;
  const uint32_t count = BulkWriteAll(buffer, kStoragePageSize, &result);
  NoteTransfer(failure, result, kStorageWritePages, page, 1);
  if (moved != nullptr) *moved = count;
  return ok;
}

bool EraseStorageBlock(StepFailure* failure, uint8_t unit, uint16_t block) {
  uint8_t status = 0;
  // The block becomes its first page as block * 64, widened first so that it is multiplied in 32
  // bits. For example, block 5 gives page 320.
  StorageEraseRequest record = {unit, static_cast<uint32_t>(block) * kStoragePagesPerBlock};
  uint8_t bytes[kStorageEraseRequestSize];
  PackStorageEraseRequest(record, bytes);
  // Only the status byte counts: a status request that brings nothing leaves it at 0. Failures are
  // kept as causes all the same.
  (void)NoteRequest(failure, StorageEraseBlock(bytes), kStorageEraseBlock);
  (void)NoteRequest(failure, StorageGetStatus(&status), kStorageGetStatus);
  return status == 0;
}
