// The program file that the images and the record of their digests are read back from, as any
// bytes at all: the reader must answer kOk, kMissing, kShort or kUnreadable and never read or
// write out of bounds. The file is
// read through a descriptor, as the program reads its own file opened at start.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/linux/linux_host.h"

namespace {
int gFile = -1;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gFile = memfd_create("program", 0);
  if (gFile < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(gFile, 0) != 0 || pwrite(gFile, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  // Small images keep whole reads within reach of small inputs; the full size as well.
  static uint8_t image[16384];
  for (const char* name : {"FWC", "BRC20", "NONE"}) {
    for (size_t wanted : {size_t{16}, sizeof(image)}) {
      const ResourceResult result = ReadElfResourceFrom(gFile, name, image, wanted);
      if (result != ResourceResult::kOk && result != ResourceResult::kMissing &&
          result != ResourceResult::kShort && result != ResourceResult::kUnreadable) {
        std::abort();
      }
    }
  }
  // The record of the images' digests: read whole, never past its room.
  static char record[4096];
  for (size_t room : {size_t{8}, sizeof(record)}) {
    size_t length = room + 1;
    const ResourceResult result = ReadElfRecordFrom(gFile, "SHA256SUMS", record, room, &length);
    if (length > room || (result != ResourceResult::kOk && length != 0)) std::abort();
  }
  return 0;
}
