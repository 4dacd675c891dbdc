// The update images carried inside the executable: read by name, descrambled, completed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sha256.h"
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
inline constexpr int kImageCount = 3;
// The three images in the order of the build's record of their digests.
inline constexpr const char* kImageNames[kImageCount] = {kFirmwareResource, kOldBootLoaderResource,
                                                         kNewBootLoaderResource};
// Room for the record of the images' digests: sha256sum's lines, "<64 hex digits>  <name>".
inline constexpr size_t kMaxDigestRecordSize = 4096;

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
  // Set by CheckImageResources: the record's digests, by the order of kImageNames, against which
  // every later read of an image is checked as well.
  bool digestsKnown = false;
  Sha256Digest digests[kImageCount];
};

// What a record in sha256sum's format says of one name.
enum class DigestEntry { kFound, kAbsent, kConflicting };
// Looks name up in text (length bytes): lines of 64 hexadecimal digits, a space, a space or '*'
// and the name. Lines of another form, and other names, are passed over; two lines of the name
// with different digests conflict.
DigestEntry FindDigestEntry(const char* text, size_t length, const char* name,
                            Sha256Digest* digest);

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
// Checks that all three images can be read whole and, where the images come with a record of their
// digests (the program's own always do), that each matches its recorded SHA-256 digest; the
// record is read once, and its digests kept in images for the loads that follow. Prints a line
// for each image at fault on standard error.
bool CheckImageResources(const char* programPath, UpdateImages* images);

const char* BootLoaderResourceFor(VersionWord currentBootLoaderVersion);
