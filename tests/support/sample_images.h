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
// The record of the images' digests, as the build makes it: one line "<sha256 hex>  <name>" for
// each of FWC, BRC and BRC20 that the set holds, in that order.
std::string DigestRecordOf(const ImageSet& images);
std::vector<uint8_t> ReadSampleImage(const char* name);
