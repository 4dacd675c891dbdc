// The update images carried inside the executable: read by name, descrambled, completed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/command_set.h"

inline constexpr size_t kImageSize = 16384;
inline constexpr uint32_t kImageKeystreamSeed = 31578;
inline constexpr size_t kStorageImageSize = 0x3C00;

inline constexpr size_t kOfferedVersionOffset = 0x29F9;
inline constexpr size_t kRequiredVersionOffset = 0x2C00;
inline constexpr size_t kBootLoaderBlockOffset = 0x1000;
inline constexpr size_t kBootLoaderBlockSize = 0x1000;
inline constexpr size_t kBootLoaderPatchOffset = 0x0F00;

inline constexpr char kFirmwareResource[] = "FWC";
inline constexpr char kOldBootLoaderResource[] = "BRC";
inline constexpr char kNewBootLoaderResource[] = "BRC20";

struct UpdateImage {
  uint8_t bytes[kImageSize];
};

// The images of one run, read from the program file, descrambled and completed. The dialogue owns
// them and hands them to the steps that write them.
struct UpdateImages {
  UpdateImage firmwareImage;
  VersionWord offeredFirmwareVersion;
  VersionWord requiredBootLoaderVersion;
  UpdateImage bootLoaderImage;  // filled only when the boot loader must be replaced
};

struct ImageKeystream {
  uint32_t state;
};

void SeedImageKeystream(ImageKeystream* keystream);
// The next keystream output (15 bits); a keystream byte is its low 8 bits.
uint32_t NextImageKeystreamOutput(ImageKeystream* keystream);
void DescrambleImage(uint8_t* image);

// The images are read from the program file at programPath, through the host services. Both
// return false (with a message on standard error) when the image cannot be read whole.
// The firmware image and its two version fields.
bool LoadFirmwareImage(const char* programPath, UpdateImages* images);
// The boot-loader image for the current boot loader, completed from the firmware image loaded
// before.
bool LoadBootLoaderImage(const char* programPath, VersionWord currentBootLoaderVersion,
                         UpdateImages* images);
// Checks that all three images can be read whole; prints what is wrong on standard error.
bool CheckImageResources(const char* programPath);

const char* BootLoaderResourceFor(VersionWord currentBootLoaderVersion);
