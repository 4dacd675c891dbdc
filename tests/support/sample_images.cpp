/*
 * Reads the three update images from the source tree's resources folder once, on first use, and
 * keeps them in a static map; DigestRecordOf turns any image set into lowercase hex SHA-256 lines.
 */
#include "tests/support/sample_images.h"

#include <fstream>
#include <iterator>

#include "platform/sha256.h"
#include "update/images.h"

const ImageSet& SampleImages() {
  // The lambda runs on the first call only, and every later call returns the same map. A file that
  // cannot be opened gives an empty image, not an error.
  static const ImageSet images = [] {
    ImageSet read;
    for (const char* name : {kFirmwareResource, kOldBootLoaderResource, kNewBootLoaderResource}) {
      std::ifstream file(std::string(VK_SOURCE_DIR) + "/resources/" + name, std::ios::binary);
      read[name] = std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    }
    return read;
  }();
  return images;
}

std::vector<uint8_t> ReadSampleImage(const char* name) {
  // at throws std::out_of_range for any name other than the three loaded ones.
  return SampleImages().at(name);
}

std::string DigestRecordOf(const ImageSet& images) {
  static const char kDigits[] = "0123456789abcdef";
  std::string record;
  for (const char* name : kImageNames) {
    const auto found = images.find(name);
    if (found == images.end()) continue;
    // The bytes that the program reads: at most one image long.
    const size_t size = found->second.size() < kImageSize ? found->second.size() : kImageSize;
    Sha256Digest digest;
    // An image whose digest fails is left out of the record entirely.
    if (!ComputeSha256(found->second.data(), size, &digest)) continue;
    for (uint8_t byte : digest.bytes) {
      // The high nibble comes first, so the byte 0xA5 becomes "a5".
      record += kDigits[byte >> 4];
      record += kDigits[byte & 15];
    }
    record += "  " + std::string(name) + "\n";
  }
  return record;
}
