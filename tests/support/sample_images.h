// The committed sample images ("FWC", "BRC", "BRC20"), read from the source tree once, for the
// tests and the fuzzer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Update images by resource name, as the program carries them.
using ImageSet = std::map<std::string, std::vector<uint8_t>>;

const ImageSet& SampleImages();
std::vector<uint8_t> ReadSampleImage(const char* name);
