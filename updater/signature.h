// Signed packages: the publisher's public key file and the detached
// signature file of a package, in the minisign format, and the check of a
// downloaded file against them.
//
// A public key file is an untrusted comment line and a base64 line of 42
// bytes: "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature
// file is four lines: an untrusted comment, a base64 line of 74 bytes (the
// algorithm "Ed", signing the file itself, or "ED", signing its BLAKE2b-512
// hash; the signer's key id; the 64-byte signature), "trusted comment: "
// with its text, and the base64 global signature of the signature followed
// by that text. Nothing in a comment is believed that the key did not sign.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace upd {

// The file name of the trust anchor in the updater's folder, and what is
// added to a package's address to find its signature.
inline constexpr char kPublicKeyFileName[] = "updater.pub";
inline constexpr char kSignatureSuffix[] = ".minisig";

// Anything larger is no key or signature file.
inline constexpr size_t kMaxKeyFileSize = 4096;
inline constexpr size_t kMaxSignatureFileSize = 16384;
// The form that signs the file itself needs all of it in memory at once.
inline constexpr int64_t kMaxWholeFileSignedSize = int64_t{1} << 30;

struct PublicKey {
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 hash
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

// The outcome of a step: ok, or why not, in words for a log or a terminal.
struct SignatureResult {
  bool ok = false;
  std::string reason;
};

// The contents of a public key file into `out`.
SignatureResult ParsePublicKey(std::string_view text, PublicKey& out);
// The contents of a signature file into `out`.
SignatureResult ParseSignature(std::string_view text, Signature& out);

// Whether `signature` is `key`'s, over the `size` bytes at `data` (the whole
// message, or the hash for the prehashed form), and its trusted comment too.
SignatureResult VerifySignedBytes(const PublicKey& key, const Signature& signature,
                                  const void* data, size_t size);

// Reads the key file at `keyPath` and the signature file at `signaturePath`
// and checks the file at `path` against them.
SignatureResult VerifyFileSignature(const std::string& path, const std::string& keyPath,
                                    const std::string& signaturePath);
// The same with the key already read.
SignatureResult VerifyFileSignature(const std::string& path, const PublicKey& key,
                                    const std::string& signaturePath);

// Reads and parses a public key file.
SignatureResult ReadPublicKey(const std::string& path, PublicKey& out);

}  // namespace upd
