#include "update/images.h"

#include <cstdio>
#include <cstring>

#include <initializer_list>

#include "platform/byte_order.h"
#include "platform/host_services.h"
#include "update/boot_loader.h"

namespace {

bool ReadImageResource(const char* programPath, const char* name, UpdateImage* image) {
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
  return BootLoaderMethodFor(currentBootLoaderVersion) == BootLoaderMethod::kStorage
             ? kOldBootLoaderResource
             : kNewBootLoaderResource;
}

bool LoadFirmwareImage(const char* programPath, UpdateImages* images) {
  UpdateImage& firmware = images->firmwareImage;
  if (!ReadImageResource(programPath, kFirmwareResource, &firmware)) return false;
  DescrambleImage(firmware.bytes);
  images->offeredFirmwareVersion = ReadLittleEndian16(firmware.bytes + kOfferedVersionOffset);
  images->requiredBootLoaderVersion = ReadLittleEndian16(firmware.bytes + kRequiredVersionOffset);
  return true;
}

bool LoadBootLoaderImage(const char* programPath, VersionWord currentBootLoaderVersion,
                         UpdateImages* images) {
  UpdateImage& bootLoader = images->bootLoaderImage;
  const uint8_t* firmware = images->firmwareImage.bytes;
  if (!ReadImageResource(programPath, BootLoaderResourceFor(currentBootLoaderVersion),
                         &bootLoader)) {
    return false;
  }
  DescrambleImage(bootLoader.bytes);
  std::memcpy(bootLoader.bytes + kBootLoaderBlockOffset, firmware + kRequiredVersionOffset,
              kBootLoaderBlockSize);
  bootLoader.bytes[kBootLoaderPatchOffset + 0] = firmware[0x0001];
  bootLoader.bytes[kBootLoaderPatchOffset + 1] = firmware[0x0002];
  bootLoader.bytes[kBootLoaderPatchOffset + 2] = firmware[0x0044];
  bootLoader.bytes[kBootLoaderPatchOffset + 3] = firmware[0x0045];
  return true;
}

bool CheckImageResources(const char* programPath) {
  static UpdateImage probe;  // only read into, never used: kept off the stack
  bool ok = true;
  for (const char* name : {kFirmwareResource, kOldBootLoaderResource, kNewBootLoaderResource}) {
    ok = ReadImageResource(programPath, name, &probe) && ok;
  }
  return ok;
}
