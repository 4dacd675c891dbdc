#include "tests/support/sample_images.h"

#include <fstream>
#include <iterator>

#include "update/images.h"

const ImageSet& SampleImages() {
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
  return SampleImages().at(name);
}
