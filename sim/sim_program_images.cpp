#include "sim/sim_program_images.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "protocol/storage.h"
#include "update/images.h"

namespace {

// The storage boot loader that the program's images give, worked out by the model itself.
struct ProgramImages {
  bool known;
  uint8_t storageBootLoader[kStorageImageSize];
};
// The images of the run: given by the run that wires the model (or by vkupdate-sim's options as
// they set it up), read once a run.
ProgramImages gImages = {};

constexpr uint8_t kErased = 0xFF;  // what erased flash holds

// The images' keystream, seed and step included, kept apart from the updater's own so that the
// model checks it: a linear congruential generator whose bits 16 to 23 give a byte.
constexpr uint32_t kKeystreamSeed = 31578;
constexpr uint32_t kKeystreamMultiplier = 22695477u;
constexpr uint32_t kKeystreamIncrement = 1u;
constexpr int kKeystreamByteShift = 16;

// The four firmware-image bytes that complete a storage boot loader, at kBootLoaderPatchOffset.
constexpr size_t kPatchSources[] = {0x0001, 0x0002, 0x0044, 0x0045};

void Descramble(uint8_t* image) {
  uint32_t state = kKeystreamSeed;
  state = state * kKeystreamMultiplier + kKeystreamIncrement;  // the first output is dropped
  for (size_t i = 0; i < kImageSize; ++i) {
    state = state * kKeystreamMultiplier + kKeystreamIncrement;
    image[i] ^= static_cast<uint8_t>(state >> kKeystreamByteShift);
  }
}

}  // namespace

void SetSimProgramImages(const uint8_t* firmware, const uint8_t* oldBootLoader) {
  std::vector<uint8_t> fw(firmware, firmware + kImageSize);
  std::vector<uint8_t> bl(oldBootLoader, oldBootLoader + kImageSize);
  Descramble(fw.data());
  Descramble(bl.data());
  // Completed from the firmware image: its boot-loader block and four bytes of its code.
  std::memcpy(bl.data() + kBootLoaderBlockOffset, fw.data() + kRequiredVersionOffset,
              kBootLoaderBlockSize);
  for (size_t i = 0; i < std::size(kPatchSources); ++i)
    bl[kBootLoaderPatchOffset + i] = fw[kPatchSources[i]];
  std::memcpy(gImages.storageBootLoader, bl.data(), kStorageImageSize);
  gImages.known = true;
}

void ClearSimProgramImages() {
  gImages.known = false;
}

bool LoadSimProgramImages(SimResourceReader read, const char* programPath) {
  std::vector<uint8_t> firmware(kImageSize);
  std::vector<uint8_t> bootLoader(kImageSize);
  ClearSimProgramImages();
  if (read(programPath, kFirmwareResource, firmware.data(), kImageSize) != ResourceResult::kOk ||
      read(programPath, kOldBootLoaderResource, bootLoader.data(), kImageSize) !=
          ResourceResult::kOk) {
    return false;
  }
  SetSimProgramImages(firmware.data(), bootLoader.data());
  return true;
}

const uint8_t* SimExpectedStorageBootLoader() {
  return gImages.known ? gImages.storageBootLoader : nullptr;
}

bool SimHoldsProgramBootLoader(const uint8_t* blockZero) {
  if (!gImages.known) return false;
  const uint8_t* image = blockZero + kStoragePageSize;
  if (std::memcmp(image, gImages.storageBootLoader, kStorageImageSize) != 0) return false;
  for (size_t i = kStoragePageSize + kStorageImageSize; i < kStorageBlockSize; ++i)
    if (blockZero[i] != kErased) return false;
  return true;
}
