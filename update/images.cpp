/*
 * Reads the update images from the program file through the host services, checks them against a
 * record of SHA-256 digests and undoes their scrambling. CheckImageResources runs first: it reads
 * each image once, hashes the bytes as stored and keeps the record's digests in UpdateImages. Each
 * later load reads its image again, compares it with the kept digest while it is still scrambled,
 * then XORs it with a keystream. The boot-loader load also copies bytes from the descrambled
 * firmware image, so LoadFirmwareImage must come before it.
 */
#include "update/images.h"

#include <cstdio>
#include <cstring>

#include <initializer_list>

#include "platform/byte_order.h"
#include "platform/host_services.h"
#include "update/boot_loader.h"

namespace {

constexpr char kGetAgain[] = "Get the updater again.";

void TellImage(const char* name, const char* what, const char* advice) {
  // snprintf returns the length the message would have had, so a longer message is cut to the
  // buffer's 511 characters: a would-be length of 600 writes 511 bytes and loses the final
  // newline.
  char message[512];
  const int length = std::snprintf(message, sizeof(message),
                                   "Error: the update image \"%s\" %s. %s\n", name, what, advice);
  if (length > 0) {
    const size_t size = static_cast<size_t>(length) < sizeof(message) ? static_cast<size_t>(length)
                                                                      : sizeof(message) - 1;
    Host().writeError(message, size);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line "<64 hex digits> <' ' or '*'><name>", an optional carriage return at its end.
bool ParseDigestLine(const char* line, size_t length, const char* name, Sha256Digest* digest) {
  if (length > 0 && line[length - 1] == '\r') --length;
  const size_t nameLength = std::strlen(name);
  // The exact length ties a line to this one name: for "FWC" a line must be 64 + 2 + 3 = 69
  // characters, so a line for "BRC20" (71 characters) never matches "BRC".
  if (length != 2 * kSha256Size + 2 + nameLength) return false;
  for (size_t i = 0; i < kSha256Size; ++i) {
    const int high = HexValue(line[2 * i]);
    const int low = HexValue(line[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest->bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  const char* rest = line + 2 * kSha256Size;
  return rest[0] == ' ' && (rest[1] == ' ' || rest[1] == '*') &&
         std::memcmp(rest + 2, name, nameLength) == 0;
}

bool SameDigest(const Sha256Digest& a, const Sha256Digest& b) {
  return std::memcmp(a.bytes, b.bytes, kSha256Size) == 0;
}

// The image's bytes against the digest recorded for it; says what is wrong.
bool MatchesDigest(const char* name, const UpdateImage& image, const Sha256Digest& recorded) {
  Sha256Digest actual;
  if (!ComputeSha256(image.bytes, kImageSize, &actual)) {
    TellImage(name, "cannot be checked: its SHA-256 digest cannot be computed",
              "Run the updater again.");
    return false;
  }
  if (!SameDigest(actual, recorded)) {
    TellImage(name, "is damaged: its SHA-256 digest is not the one recorded for it", kGetAgain);
    return false;
  }
  return true;
}

// A later read of an image that was checked at start: it must still be the same bytes.
bool StillAsChecked(const UpdateImages& images, const char* name, const UpdateImage& image) {
  // When CheckImageResources kept no digests, the read is accepted without a comparison.
  if (!images.digestsKnown) return true;
  for (int i = 0; i < kImageCount; ++i) {
    if (std::strcmp(kImageNames[i], name) == 0)
      return MatchesDigest(name, image, images.digests[i]);
  }
  return false;
}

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
  // Unsigned arithmetic wraps modulo 2^32. The output is bits 16 to 30 of the new state.
  keystream->state = keystream->state * 22695477u + 1u;
  return (keystream->state >> 16) & 0x7FFF;
}

void DescrambleImage(uint8_t* image) {
  ImageKeystream keystream;
  // Each call starts a fresh keystream, so every image is XORed from the same start. A second call
  // on the same bytes would scramble them again.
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
  if (!ReadImageResource(programPath, kFirmwareResource, &firmware) ||
      !StillAsChecked(*images, kFirmwareResource, firmware)) {
    return false;
  }
  // The image is descrambled only after the digest comparison, because the digests are of the
  // bytes as stored.
  DescrambleImage(firmware.bytes);
  images->offeredFirmwareVersion = ReadLittleEndian16(firmware.bytes + kOfferedVersionOffset);
  images->requiredBootLoaderVersion = ReadLittleEndian16(firmware.bytes + kRequiredVersionOffset);
  return true;
}

bool LoadBootLoaderImage(const char* programPath, VersionWord currentBootLoaderVersion,
                         UpdateImages* images) {
  UpdateImage& bootLoader = images->bootLoaderImage;
  const uint8_t* firmware = images->firmwareImage.bytes;
  const char* name = BootLoaderResourceFor(currentBootLoaderVersion);
  if (!ReadImageResource(programPath, name, &bootLoader) ||
      !StillAsChecked(*images, name, bootLoader)) {
    return false;
  }
  DescrambleImage(bootLoader.bytes);
  // The block taken from the firmware runs from 0x2C00 to 0x3C00 (0x2C00 + 0x1000) and lands at
  // 0x1000 to 0x2000 of the boot-loader image. The four patch bytes at 0x0F00 to 0x0F03 lie before
  // it, so neither write covers the other. Both read firmwareImage, which must already be loaded
  // and descrambled.
  std::memcpy(bootLoader.bytes + kBootLoaderBlockOffset, firmware + kRequiredVersionOffset,
              kBootLoaderBlockSize);
  bootLoader.bytes[kBootLoaderPatchOffset + 0] = firmware[0x0001];
  bootLoader.bytes[kBootLoaderPatchOffset + 1] = firmware[0x0002];
  bootLoader.bytes[kBootLoaderPatchOffset + 2] = firmware[0x0044];
  bootLoader.bytes[kBootLoaderPatchOffset + 3] = firmware[0x0045];
  return true;
}

DigestEntry FindDigestEntry(const char* text, size_t length, const char* name,
                            Sha256Digest* digest) {
  // Lines are scanned to the end. A repeat of the name with the same digest is accepted, while a
  // different digest returns kConflicting at once, with digest still holding the first one found.
  DigestEntry entry = DigestEntry::kAbsent;
  size_t start = 0;
  while (start < length) {
    const void* end = std::memchr(text + start, '\n', length - start);
    const size_t lineEnd =
        end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : length;
    Sha256Digest found;
    if (ParseDigestLine(text + start, lineEnd - start, name, &found)) {
      if (entry == DigestEntry::kFound && !SameDigest(found, *digest)) {
        return DigestEntry::kConflicting;
      }
      *digest = found;
      entry = DigestEntry::kFound;
    }
    // After the last line, lineEnd equals length, so start passes length and the loop ends. A
    // final line without a newline is still parsed.
    start = lineEnd + 1;
  }
  return entry;
}

bool CheckImageResources(const char* programPath, UpdateImages* images) {
  UpdateImage probe;  // only read into and hashed
  char record[kMaxDigestRecordSize];
  images->digestsKnown = false;
  // Read once: every image is checked against the same record.
  const bool recordKept = Host().readDigestRecord != nullptr;
  size_t recordLength = 0;
  const ResourceResult recordRead =
      recordKept ? Host().readDigestRecord(programPath, record, sizeof(record), &recordLength)
                 : ResourceResult::kOk;
  bool ok = true;
  // Every image is tried even after a failure, so one run reports all the images at fault.
  for (int i = 0; i < kImageCount; ++i) {
    const char* name = kImageNames[i];
    if (!ReadImageResource(programPath, name, &probe)) {
      ok = false;
      continue;
    }
    if (!recordKept) continue;
    if (recordRead == ResourceResult::kMissing) {
      TellImage(name, "cannot be checked: the program carries no record of the images' digests",
                kGetAgain);
      ok = false;
      continue;
    }
    if (recordRead != ResourceResult::kOk) {
      TellImage(name, "cannot be checked: the record of the images' digests cannot be read",
                kGetAgain);
      ok = false;
      continue;
    }
    // A conflicting entry still writes into digests[i] before it is refused; digestsKnown keeps
    // such a digest from later use.
    if (FindDigestEntry(record, recordLength, name, &images->digests[i]) != DigestEntry::kFound) {
      TellImage(name, "cannot be checked: its digest is missing from the record or damaged there",
                kGetAgain);
      ok = false;
      continue;
    }
    // MatchesDigest comes first so that it runs, and reports, even when ok is already false.
    ok = MatchesDigest(name, probe, images->digests[i]) && ok;
  }
  // Later loads use the kept digests only when a record was read and every image passed.
  images->digestsKnown = ok && recordKept;
  return ok;
}
