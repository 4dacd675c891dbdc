// Builds the project's own sample update images: plain images with the updater's layout,
// scrambled with the image keystream, written as the files FWC, BRC and BRC20.
//   make_sample_images OUTPUT_DIR [FIRMWARE_VERSION REQUIRED_BOOT_LOADER_VERSION]
// Versions are hexadecimal words (0x0105 is 1.5). Defaults: firmware 1.5 needing boot loader 2.1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/images.h"

namespace {

void FillPattern(uint8_t* image, uint32_t seed) {
  uint32_t state = seed;
  for (size_t i = 0; i < kImageSize; ++i) {
    state = state * 1103515245u + 12345u;
    image[i] = static_cast<uint8_t>(state >> 24);
  }
}

bool WriteScrambled(const std::string& path, UpdateImage image) {
  DescrambleImage(image.bytes);  // the same operation scrambles
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(image.bytes, 1, kImageSize, file) == kImageSize;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [FIRMWARE_VERSION REQUIRED_BOOT_LOADER_VERSION]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned long offered = argc == 4 ? std::strtoul(argv[2], nullptr, 16) : 0x0105;
  const unsigned long required = argc == 4 ? std::strtoul(argv[3], nullptr, 16) : 0x0201;

  UpdateImage firmware;
  FillPattern(firmware.bytes, 0xF1F1);
  firmware.bytes[kOfferedVersionOffset] = static_cast<uint8_t>(offered);
  firmware.bytes[kOfferedVersionOffset + 1] = static_cast<uint8_t>(offered >> 8);
  firmware.bytes[kRequiredVersionOffset] = static_cast<uint8_t>(required);
  firmware.bytes[kRequiredVersionOffset + 1] = static_cast<uint8_t>(required >> 8);

  UpdateImage oldBootLoader;
  FillPattern(oldBootLoader.bytes, 0xB1C0);
  UpdateImage newBootLoader;
  FillPattern(newBootLoader.bytes, 0xB2C0);

  const bool ok = WriteScrambled(dir + "/FWC", firmware) &&
                  WriteScrambled(dir + "/BRC", oldBootLoader) &&
                  WriteScrambled(dir + "/BRC20", newBootLoader);
  if (!ok) std::fprintf(stderr, "cannot write the images to %s\n", dir.c_str());
  return ok ? 0 : 1;
}
