// Signature checks on Windows: not there yet. The system's CNG offers
// neither Ed25519 nor BLAKE2b, and no library for them is packaged for
// mingw-w64, so every check fails and a signed download is refused, never
// taken as verified.
#include "platform/crypto.h"

namespace platform {

bool VerifyEd25519(const uint8_t*, const uint8_t*, const void*, size_t) {
  return false;
}

bool Blake2b512Begin(Blake2b512State& state) {
  state.context = nullptr;
  return false;
}

bool Blake2b512Update(Blake2b512State&, const void*, size_t) {
  return false;
}

bool Blake2b512Finish(Blake2b512State& state, uint8_t*) {
  state.context = nullptr;
  return false;
}

void Blake2b512Discard(Blake2b512State& state) {
  state.context = nullptr;
}

bool Blake2b512OfFile(const std::string&, uint8_t*) {
  return false;
}

}  // namespace platform
