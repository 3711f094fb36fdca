// Signature checks: Ed25519 verification and the BLAKE2b-512 hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kBlake2b512Size = 64;

// True when `signature` (64 bytes) is a valid Ed25519 signature of the
// `size` bytes at `message` under `publicKey` (32 bytes). False for every
// failure, a key that is no point of the curve included. Any thread.
bool VerifyEd25519(const uint8_t* publicKey, const uint8_t* signature, const void* message,
                   size_t size);

// An unkeyed BLAKE2b hash with the 64-byte output, fed in pieces. One state
// per thread at a time; Finish or Discard releases it.
struct Blake2b512State {
  void* context = nullptr;  // the library's context, null when none
};
// Starts a hash; false when the library cannot.
bool Blake2b512Begin(Blake2b512State& state);
// Adds `size` bytes; false on failure (the state is then still released by
// Finish or Discard).
bool Blake2b512Update(Blake2b512State& state, const void* data, size_t size);
// Writes the 64-byte hash to `out` and releases the state; false on failure.
bool Blake2b512Finish(Blake2b512State& state, uint8_t* out);
// Releases the state without a result.
void Blake2b512Discard(Blake2b512State& state);

// The hash of the whole file at `path` into `out` (64 bytes), read in
// pieces; false when the file cannot be opened or read.
bool Blake2b512OfFile(const std::string& path, uint8_t* out);

}  // namespace platform
