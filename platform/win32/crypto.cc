// Signature checks on Windows with libgcrypt (Debian's static build for
// mingw-w64): Ed25519 verification and the BLAKE2b-512 hash. The system's CNG
// offers neither.
//
// The results equal the OpenSSL backend's for every signature a key can
// make. Where libgcrypt is laxer or fragile, the input is refused here
// before the library sees it:
//  - S must be below the group order L (libgcrypt takes S + L as well, so a
//    signature would have a second valid form);
//  - the key's y must be canonical (below p), must not be -1 (x would be 0)
//    and must not be shorter than 225 bits: libgcrypt aborts the whole
//    process, not the call, on a key point with a coordinate that fills fewer
//    machine words than the field (the identity point, for one). A key made
//    from a random secret has such a y with a chance of 2^-31. A short x is
//    as rare and is not screened: finding such a key takes about 2^31 tries,
//    and the key is the one the application ships, not outside input.
// gcrypt.h brings winsock2.h, which must come before windows.h.
// clang-format off
#include <gcrypt.h>
#include <windows.h>
// clang-format on

#include "platform/crypto.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/win32/wide.h"

namespace platform {

namespace {

// Once per process, from whichever thread comes first; false when the
// library cannot start. After INITIALIZATION_FINISHED the library is
// thread-safe. Verification needs no secret memory, so none is set up.
bool LibraryReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ready = true;
  });
  return ready;
}

// Little-endian 32-byte numbers, as Ed25519 writes them.
using Number = uint8_t[32];

// The group order L = 2^252 + 27742317777372353535851937790883648493.
constexpr Number kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// The field prime p = 2^255 - 19, and p - 1.
constexpr Number kPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr Number kPrimeMinusOne = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Whether a < b.
bool Below(const uint8_t* a, const uint8_t* b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// Whether libgcrypt can take the key as a point without harm (see above).
bool KeyIsSafe(const uint8_t* publicKey) {
  Number y;
  std::memcpy(y, publicKey, sizeof y);
  y[31] &= 0x7f;  // the top bit is the sign of x
  if (!Below(y, kPrime)) return false;
  if (std::memcmp(y, kPrimeMinusOne, sizeof y) == 0) return false;
  // At least 225 bits: one of the top four bytes is set.
  return (y[28] | y[29] | y[30] | y[31]) != 0;
}

struct SexpRelease {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpRelease>;

}  // namespace

bool VerifyEd25519(const uint8_t* publicKey, const uint8_t* signature, const void* message,
                   size_t size) {
  if (!LibraryReady()) return false;
  if (!KeyIsSafe(publicKey)) return false;
  const uint8_t* r = signature;
  const uint8_t* s = signature + 32;
  if (!Below(s, kOrder)) return false;
  // The s-expression takes the length as an int.
  if (size > 0x7fffffff) return false;
  static const uint8_t kNothing = 0;
  const void* bytes = size == 0 ? &kNothing : message;

  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(kEd25519PublicKeySize), publicKey) != 0)
    return false;
  Sexp key(raw);
  raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, r, 32, s) != 0)
    return false;
  Sexp sig(raw);
  raw = nullptr;
  // The whole message: Ed25519 hashes it itself (PureEdDSA, SHA-512). The
  // s-expression holds a copy, so a whole-file signature needs the file's
  // size twice here.
  if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(size), bytes) != 0)
    return false;
  Sexp data(raw);
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

bool Blake2b512Begin(Blake2b512State& state) {
  Blake2b512Discard(state);
  if (!LibraryReady()) return false;
  gcry_md_hd_t handle = nullptr;
  if (gcry_md_open(&handle, GCRY_MD_BLAKE2B_512, 0) != 0) return false;
  state.context = handle;
  return true;
}

bool Blake2b512Update(Blake2b512State& state, const void* data, size_t size) {
  if (state.context == nullptr) return false;
  if (size == 0) return true;
  gcry_md_write(static_cast<gcry_md_hd_t>(state.context), data, size);
  return true;
}

bool Blake2b512Finish(Blake2b512State& state, uint8_t* out) {
  if (state.context == nullptr) return false;
  const unsigned char* digest =
      gcry_md_read(static_cast<gcry_md_hd_t>(state.context), GCRY_MD_BLAKE2B_512);
  bool ok = digest != nullptr;
  if (ok) std::memcpy(out, digest, kBlake2b512Size);
  Blake2b512Discard(state);
  return ok;
}

void Blake2b512Discard(Blake2b512State& state) {
  if (state.context != nullptr) gcry_md_close(static_cast<gcry_md_hd_t>(state.context));
  state.context = nullptr;
}

bool Blake2b512OfFile(const std::string& path, uint8_t* out) {
  std::wstring name = win32::LongPath(path);
  if (name.empty()) return false;
  // A folder cannot be opened this way (no FILE_FLAG_BACKUP_SEMANTICS), so it
  // fails here as it does on Linux at the first read.
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  Blake2b512State state;
  bool ok = Blake2b512Begin(state);
  static constexpr DWORD kPiece = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  while (ok) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer.get(), kPiece, &got, nullptr)) ok = false;
    if (!ok || got == 0) break;
    ok = Blake2b512Update(state, buffer.get(), got);
  }
  CloseHandle(handle);
  if (!ok) {
    Blake2b512Discard(state);
    return false;
  }
  return Blake2b512Finish(state, out);
}

}  // namespace platform
