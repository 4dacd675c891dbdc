// SHA-256 from a well-kept implementation of the system: Debian's nettle on Linux, the system's
// own CNG (bcrypt) on Windows. The update images are checked with it against the digests that
// the build recorded.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kSha256Size = 32;

struct Sha256Digest {
  uint8_t bytes[kSha256Size];
};

// The digest of size bytes at data; false when the system could not compute it.
bool ComputeSha256(const uint8_t* data, size_t size, Sha256Digest* digest);
