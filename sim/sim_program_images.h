// The program's own images as the model knows them: from the scrambled firmware and old boot
// loader ("FWC" and "BRC", 16384 bytes each) it works out for itself the storage boot loader that
// ConfirmBootLoader accepts in block 0. Until they are given, no block is confirmed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host_services.h"

void SetSimProgramImages(const uint8_t* firmware, const uint8_t* oldBootLoader);
void ClearSimProgramImages();
// Reads the two images through a resource reader, as the updater does; false (and no images
// known) when either cannot be read whole.
using SimResourceReader = ResourceResult (*)(const char* programPath, const char* name,
                                             uint8_t* image, size_t size);
bool LoadSimProgramImages(SimResourceReader read, const char* programPath);
// The 15360 bytes that ConfirmBootLoader expects in pages 1 to 8; null while no images are known.
const uint8_t* SimExpectedStorageBootLoader();
// Whether a storage block 0 holds exactly that boot loader: the image over pages 1 to 8, 0xFF
// behind it to the end of the block. Page 0 is the recorder's own and not looked at.
bool SimHoldsProgramBootLoader(const uint8_t* blockZero);
