// SHA-256 by nettle (Debian's libnettle), which cannot fail.
#include <nettle/sha2.h>

#include "platform/sha256.h"

static_assert(SHA256_DIGEST_SIZE == kSha256Size);

bool ComputeSha256(const uint8_t* data, size_t size, Sha256Digest* digest) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, size, data);
  sha256_digest(&context, kSha256Size, digest->bytes);
  return true;
}
