#include "update/images.h"

#include <cstdio>
#include <cstring>

#include <initializer_list>

#include "platform/byte_order.h"
#include "platform/host_services.h"
#include "update/run_data.h"

namespace {

bool ReadImageResource(const char* name, UpdateImage* image) {
  const ResourceResult result = Host().readResource(programPath, name, image->bytes, kImageSize);
  if (result == ResourceResult::kOk) return true;
  char message[512];
  int length = 0;
  switch (result) {
    case ResourceResult::kMissing:
      length = std::snprintf(message, sizeof(message),
                             "Error: the update image \"%s\" is missing from the program.\n", name);
      break;
    case ResourceResult::kShort:
      length = std::snprintf(message, sizeof(message),
                             "Error: the update image \"%s\" is shorter than %zu bytes.\n", name,
                             kImageSize);
      break;
    default:
      length = std::snprintf(message, sizeof(message),
                             "Error: cannot read the update image \"%s\" from the program file.\n",
                             name);
      break;
  }
  if (length > 0) Host().writeError(message, static_cast<size_t>(length));
  return false;
}

}  // namespace

void SeedImageKeystream(ImageKeystream* keystream) {
  keystream->state = kImageKeystreamSeed;
  NextImageKeystreamOutput(keystream);  // the first output is dropped
}

uint32_t NextImageKeystreamOutput(ImageKeystream* keystream) {
  keystream->state = keystream->state * 22695477u + 1u;
  return (keystream->state >> 16) & 0x7FFF;
}

void DescrambleImage(uint8_t* image) {
  ImageKeystream keystream;
  SeedImageKeystream(&keystream);
  for (size_t i = 0; i < kImageSize; ++i) {
    image[i] ^= static_cast<uint8_t>(NextImageKeystreamOutput(&keystream) & 0xFF);
  }
}

const char* BootLoaderResourceFor(VersionWord currentBootLoaderVersion) {
  return currentBootLoaderVersion < kCodeMemoryBootLoaderVersion ? kOldBootLoaderResource
                                                                 : kNewBootLoaderResource;
}

bool LoadFirmwareImage() {
  if (!ReadImageResource(kFirmwareResource, &firmwareImage)) return false;
  DescrambleImage(firmwareImage.bytes);
  offeredFirmwareVersion = ReadLittleEndian16(firmwareImage.bytes + kOfferedVersionOffset);
  requiredBootLoaderVersion = ReadLittleEndian16(firmwareImage.bytes + kRequiredVersionOffset);
  return true;
}

bool LoadBootLoaderImage(VersionWord currentBootLoaderVersion) {
  if (!ReadImageResource(BootLoaderResourceFor(currentBootLoaderVersion), &bootLoaderImage)) {
    return false;
  }
  DescrambleImage(bootLoaderImage.bytes);
  std::memcpy(bootLoaderImage.bytes + kBootLoaderBlockOffset,
              firmwareImage.bytes + kRequiredVersionOffset, kBootLoaderBlockSize);
  bootLoaderImage.bytes[kBootLoaderPatchOffset + 0] = firmwareImage.bytes[0x0001];
  bootLoaderImage.bytes[kBootLoaderPatchOffset + 1] = firmwareImage.bytes[0x0002];
  bootLoaderImage.bytes[kBootLoaderPatchOffset + 2] = firmwareImage.bytes[0x0044];
  bootLoaderImage.bytes[kBootLoaderPatchOffset + 3] = firmwareImage.bytes[0x0045];
  return true;
}

bool CheckImageResources() {
  static UpdateImage probe;
  bool ok = true;
  for (const char* name : {kFirmwareResource, kOldBootLoaderResource, kNewBootLoaderResource}) {
    ok = ReadImageResource(name, &probe) && ok;
  }
  return ok;
}
