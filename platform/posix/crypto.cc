#include "platform/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool VerifyEd25519(const uint8_t* publicKey, const uint8_t* signature, const void* message,
                   size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, kEd25519PublicKeySize));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 takes no separate digest: the whole message goes in at once.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // An empty message still needs a valid pointer.
  static const uint8_t kNothing = 0;
  const auto* bytes = size == 0 ? &kNothing : static_cast<const uint8_t*>(message);
  return EVP_DigestVerify(ctx.get(), signature, kEd25519SignatureSize, bytes, size) == 1;
}

bool Blake2b512Begin(Blake2b512State& state) {
  Blake2b512Discard(state);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  if (EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  state.context = ctx;
  return true;
}

bool Blake2b512Update(Blake2b512State& state, const void* data, size_t size) {
  if (state.context == nullptr) return false;
  if (size == 0) return true;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state.context), data, size) == 1;
}

bool Blake2b512Finish(Blake2b512State& state, uint8_t* out) {
  if (state.context == nullptr) return false;
  unsigned int length = 0;
  bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state.context), out, &length) == 1 &&
            length == kBlake2b512Size;
  Blake2b512Discard(state);
  return ok;
}

void Blake2b512Discard(Blake2b512State& state) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state.context));
  state.context = nullptr;
}

bool Blake2b512OfFile(const std::string& path, uint8_t* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Blake2b512State state;
  bool ok = Blake2b512Begin(state);
  static constexpr size_t kPiece = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  while (ok) {
    ssize_t got = ::read(fd, buffer.get(), kPiece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = Blake2b512Update(state, buffer.get(), static_cast<size_t>(got));
  }
  ::close(fd);
  if (!ok) {
    Blake2b512Discard(state);
    return false;
  }
  return Blake2b512Finish(state, out);
}

}  // namespace platform
