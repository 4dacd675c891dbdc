// SHA-256 by the system's own cryptography (CNG): one hash object per call, given back before
// the call returns.
#include <windows.h>

#include <bcrypt.h>

#include "platform/sha256.h"

namespace {

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

// Closes what it was given when it goes out of scope.
struct AlgorithmHold {
  BCRYPT_ALG_HANDLE handle = nullptr;
  ~AlgorithmHold() {
    if (handle != nullptr) BCryptCloseAlgorithmProvider(handle, 0);
  }
};
struct HashHold {
  BCRYPT_HASH_HANDLE handle = nullptr;
  ~HashHold() {
    if (handle != nullptr) BCryptDestroyHash(handle);
  }
};

}  // namespace

bool ComputeSha256(const uint8_t* data, size_t size, Sha256Digest* digest) {
  if (size > 0xFFFFFFFFu) return false;
  AlgorithmHold algorithm;
  if (!Succeeded(
          BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  HashHold hash;
  // The object's memory is the provider's own (no buffer given, Windows 7 and later).
  if (!Succeeded(BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
    return false;
  }
  if (!Succeeded(
          BCryptHashData(hash.handle, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0))) {
    return false;
  }
  return Succeeded(
      BCryptFinishHash(hash.handle, digest->bytes, static_cast<ULONG>(kSha256Size), 0));
}
