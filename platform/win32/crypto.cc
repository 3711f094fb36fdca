// Signature checks on Windows with libgcrypt (Debian's static build for
// mingw-w64): Ed25519 verification and the BLAKE2b-512 hash. The system's CNG
// offers neither.
//
// Ed25519 is checked here from libgcrypt's curve arithmetic, not with its
// gcry_pk_verify: that takes the message inside an s-expression, whose atoms
// hold at most 64 KiB (a longer one ends the process in the library), while
// the whole-file form of a signature covers a whole package. The check is
// RFC 8032's, as the OpenSSL backend does it: S below the group order L,
// h = SHA-512(R || A || M) mod L, and [S]B + [h](-A) must encode to R.
//
// Keys libgcrypt cannot take are refused before it sees them: the key's y
// must be canonical (below p), must not be -1 (x would be 0) and must not be
// shorter than 225 bits, since libgcrypt aborts the whole process, not the
// call, on a key point with a coordinate that fills fewer machine words than
// the field (the identity point, for one). A key made from a random secret
// has such a y with a chance of 2^-31; a short x is as rare and not screened
// (finding such a key takes about 2^31 tries, and the key is the one the
// application ships, not outside input).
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

// Little-endian 32-byte numbers, as Ed25519 writes them: the group order
// L = 2^252 + 27742317777372353535851937790883648493, the field prime
// p = 2^255 - 19 and p - 1.
using Number = uint8_t[32];
constexpr Number kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr Number kPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr Number kPrimeMinusOne = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Whether a < b.
bool Below(const uint8_t* a, const uint8_t* b) {
  for (int i = 31; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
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

// Owners of the library's objects.
struct Release {
  void operator()(gcry_sexp_t p) const { gcry_sexp_release(p); }
  void operator()(gcry_ctx_t p) const { gcry_ctx_release(p); }
  void operator()(gcry_mpi_t p) const { gcry_mpi_release(p); }
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
  void operator()(gcry_md_hd_t p) const { gcry_md_close(p); }
};
template <typename T>
using Owned = std::unique_ptr<std::remove_pointer_t<T>, Release>;

// A little-endian number of `size` bytes as an MPI; null on failure.
Owned<gcry_mpi_t> FromLittleEndian(const uint8_t* bytes, size_t size) {
  uint8_t big[64];
  for (size_t i = 0; i < size; ++i) big[i] = bytes[size - 1 - i];
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, big, size, nullptr) != 0) return nullptr;
  return Owned<gcry_mpi_t>(value);
}

// The 32-byte encoding of an affine point: y little-endian, x's low bit on top.
bool Encode(gcry_mpi_t x, gcry_mpi_t y, uint8_t* out) {
  uint8_t big[32];
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big, sizeof big, &written, y) != 0) return false;
  std::memset(out, 0, 32);
  for (size_t i = 0; i < written; ++i) out[i] = big[written - 1 - i];
  if (gcry_mpi_test_bit(x, 0)) out[31] |= 0x80;
  return true;
}

}  // namespace

bool VerifyEd25519(const uint8_t* publicKey, const uint8_t* signature, const void* message,
                   size_t size) {
  const uint8_t* r = signature;
  const uint8_t* s = signature + 32;
  if (!LibraryReady()) return false;
  if (!KeyIsSafe(publicKey) || !Below(s, kOrder)) return false;

  // h = SHA-512(R || A || M) mod L, the message fed in pieces of any size.
  gcry_md_hd_t rawMd = nullptr;
  if (gcry_md_open(&rawMd, GCRY_MD_SHA512, 0) != 0) return false;
  Owned<gcry_md_hd_t> md(rawMd);
  gcry_md_write(md.get(), r, 32);
  gcry_md_write(md.get(), publicKey, 32);
  if (size > 0) gcry_md_write(md.get(), message, size);
  const unsigned char* digest = gcry_md_read(md.get(), GCRY_MD_SHA512);
  if (digest == nullptr) return false;
  Owned<gcry_mpi_t> h = FromLittleEndian(digest, 64);
  Owned<gcry_mpi_t> order = FromLittleEndian(kOrder, 32);
  Owned<gcry_mpi_t> sValue = FromLittleEndian(s, 32);
  if (!h || !order || !sValue) return false;
  gcry_mpi_mod(h.get(), h.get(), order.get());

  // The curve with the key decoded as its point A.
  gcry_sexp_t rawKey = nullptr;
  if (gcry_sexp_build(&rawKey, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      32, publicKey) != 0)
    return false;
  Owned<gcry_sexp_t> key(rawKey);
  gcry_ctx_t rawCtx = nullptr;
  if (gcry_mpi_ec_new(&rawCtx, key.get(), nullptr) != 0) return false;
  Owned<gcry_ctx_t> ctx(rawCtx);
  Owned<gcry_mpi_point_t> a(gcry_mpi_ec_get_point("q", ctx.get(), 1));
  Owned<gcry_mpi_point_t> base(gcry_mpi_ec_get_point("g", ctx.get(), 1));
  Owned<gcry_mpi_t> p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1));
  if (!a || !base || !p) return false;

  // -A = (p - x, y). The multiplication widens its point to the field's
  // size first, so a short p - x does no harm there.
  Owned<gcry_mpi_t> x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), a.get(), ctx.get()) != 0) return false;
  gcry_mpi_sub(x.get(), p.get(), x.get());
  gcry_mpi_mod(x.get(), x.get(), p.get());
  Owned<gcry_mpi_t> one(gcry_mpi_set_ui(nullptr, 1));
  Owned<gcry_mpi_point_t> minusA(gcry_mpi_point_set(nullptr, x.get(), y.get(), one.get()));

  // R' = [S]B + [h](-A), which must encode to R.
  Owned<gcry_mpi_point_t> sb(gcry_mpi_point_new(0)), ha(gcry_mpi_point_new(0)),
      sum(gcry_mpi_point_new(0));
  gcry_mpi_ec_mul(sb.get(), sValue.get(), base.get(), ctx.get());
  gcry_mpi_ec_mul(ha.get(), h.get(), minusA.get(), ctx.get());
  gcry_mpi_ec_add(sum.get(), sb.get(), ha.get(), ctx.get());
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), sum.get(), ctx.get()) != 0) return false;
  uint8_t encoded[32];
  if (!Encode(x.get(), y.get(), encoded)) return false;
  return std::memcmp(encoded, r, 32) == 0;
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
