/*
 * Checks an Ed25519 signature kept in a separate text file against a signed file and a public key.
 * The parsers turn the two text formats into PublicKey and Signature, and VerifyFileSignature then
 * hands either the file's hash or its whole content to VerifySignedBytes. That function checks two
 * signatures: one over the data, and one over the first signature together with the trusted
 * comment. Each step returns a result with a reason, and the first failure ends the check. Parsed
 * output may be used only when the result is ok.
 */
#include "updater/signature.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace upd {

namespace {

// The space at the end belongs to the prefix; the trusted comment starts right after it.
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
// The two marks differ only in case, so they must be compared byte for byte. "Ed" signs the file's
// content, "ED" its hash.
constexpr char kLegacyAlgorithm[] = "Ed";
constexpr char kPrehashedAlgorithm[] = "ED";
constexpr char kOtherKey[] = "the signature was made with another key than the trusted one";

SignatureResult Fail(std::string reason) {
  return {false, std::move(reason)};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding sign ends up here too, so "A===" is refused: two signs count as padding and the
  // third is decoded as a character.
  return -1;
}

// Standard base64 with its padding, nothing else on the line. Only the
// canonical text of some bytes is taken: the unused low bits of the last
// character must be zero.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  // A non-empty length divisible by four makes the look at the last two characters below valid.
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int value = Base64Value(text[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    // At most 6 bits are left over from one character to the next, so `bits` never holds more than
    // 12.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  // "TQ==" gives the byte 77 and leaves four zero bits. "TR==" would give the same byte but leaves
  // a 1, so it is refused.
  return bits == 0;
}

// The lines of a small text file: split at "\n", a "\r" before it dropped,
// empty lines at the end ignored.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Empty lines in the middle are kept and
  // counted, so they make a file fail the parsers' line count.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // A text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
  // One byte more than the limit is asked for, so that a file that is too long shows itself: with
  // a limit of 100, getting 101 bytes means refusal, while exactly 100 pass.
  out.assign(limit + 1, '\0');
  int64_t got = platform::ReadFileStart(path, out.data(), static_cast<int64_t>(out.size()));
  if (got < 0 || static_cast<size_t>(got) > limit) return false;
  out.resize(static_cast<size_t>(got));
  return true;
}

}  // namespace

SignatureResult ParsePublicKey(std::string_view text, PublicKey& out) {
  std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 2 || !StartsWith(lines[0], kUntrustedPrefix)) {
    return Fail("not a public key file: an untrusted comment line and a key line expected");
  }
  std::vector<uint8_t> bytes;
  // The exact length is checked before the copies below, which rely on it: two mark bytes, the key
  // id, then the key.
  if (!DecodeBase64(lines[1], bytes) || bytes.size() != 2 + out.keyId.size() + out.key.size()) {
    return Fail("not a public key file: the key line is no base64 key");
  }
  // A key carries "Ed" for both kinds of signature; the choice between content and hash lies in
  // the signature's own mark.
  if (std::memcmp(bytes.data(), kLegacyAlgorithm, 2) != 0) {
    return Fail("not a public key file: the key is not an Ed25519 key");
  }
  std::memcpy(out.keyId.data(), bytes.data() + 2, out.keyId.size());
  std::memcpy(out.key.data(), bytes.data() + 2 + out.keyId.size(), out.key.size());
  return {true, {}};
}

// Fields are filled as the lines are read, so a failure on the last line leaves `out` partly
// written.
SignatureResult ParseSignature(std::string_view text, Signature& out) {
  std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 4 || !StartsWith(lines[0], kUntrustedPrefix) ||
      !StartsWith(lines[2], kTrustedPrefix)) {
    return Fail(
        "not a signature file: four lines with an untrusted and a trusted comment expected");
  }
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(lines[1], bytes) ||
      bytes.size() != 2 + out.keyId.size() + out.signature.size()) {
    return Fail("not a signature file: the signature line is no base64 signature");
  }
  if (std::memcmp(bytes.data(), kPrehashedAlgorithm, 2) == 0) {
    out.prehashed = true;
  } else if (std::memcmp(bytes.data(), kLegacyAlgorithm, 2) == 0) {
    out.prehashed = false;
  } else {
    return Fail("not a signature file: an unknown signature algorithm");
  }
  std::memcpy(out.keyId.data(), bytes.data() + 2, out.keyId.size());
  std::memcpy(out.signature.data(), bytes.data() + 2 + out.keyId.size(), out.signature.size());
  // Kept exactly as written after the prefix, because these bytes are signed; trimming them would
  // break the second check.
  out.trustedComment.assign(lines[2].substr(std::strlen(kTrustedPrefix)));
  // This line holds a bare signature, without a mark or key id in front.
  if (!DecodeBase64(lines[3], bytes) || bytes.size() != out.globalSignature.size()) {
    return Fail("not a signature file: the comment signature line is no base64 signature");
  }
  std::memcpy(out.globalSignature.data(), bytes.data(), out.globalSignature.size());
  return {true, {}};
}

// The data must fit the signature's kind, the hash for a prehashed one and the whole content
// otherwise; this is not checked here. Equal key ids prove nothing by themselves, they only allow
// a clearer reason when the wrong key is used.
SignatureResult VerifySignedBytes(const PublicKey& key, const Signature& signature,
                                  const void* data, size_t size) {
  if (signature.keyId != key.keyId) return Fail(kOtherKey);
  if (!platform::VerifyEd25519(key.key.data(), signature.signature.data(), data, size)) {
    return Fail("the signature does not match the file");
  }
  // The trusted comment is believed only as far as it is signed together
  // with the signature it belongs to.
  std::string global(signature.signature.begin(), signature.signature.end());
  // The signed bytes are the raw signature followed directly by the comment, without its prefix or
  // a separator.
  global += signature.trustedComment;
  if (!platform::VerifyEd25519(key.key.data(), signature.globalSignature.data(), global.data(),
                               global.size())) {
    return Fail("the trusted comment's signature does not match");
  }
  return {true, {}};
}

SignatureResult ReadPublicKey(const std::string& path, PublicKey& out) {
  std::string text;
  if (!ReadSmallFile(path, kMaxKeyFileSize, text)) {
    return Fail("cannot read the public key file " + path);
  }
  SignatureResult parsed = ParsePublicKey(text, out);
  // The parser knows no path, so it is added to the reason here.
  if (!parsed.ok) parsed.reason = path + ": " + parsed.reason;
  return parsed;
}

SignatureResult VerifyFileSignature(const std::string& path, const PublicKey& key,
                                    const std::string& signaturePath) {
  std::string text;
  if (!ReadSmallFile(signaturePath, kMaxSignatureFileSize, text)) {
    return Fail("cannot read the signature file, or it is too large");
  }
  Signature signature;
  SignatureResult parsed = ParseSignature(text, signature);
  if (!parsed.ok) return parsed;
  // Known before anything is read: a signature by another key fails alike.
  if (signature.keyId != key.keyId) return Fail(kOtherKey);

  // Only the hash is held in memory on this path, so the size limit below does not apply to it.
  if (signature.prehashed) {
    std::array<uint8_t, platform::kBlake2b512Size> hash{};
    if (!platform::Blake2b512OfFile(path, hash.data())) return Fail("cannot read " + path);
    return VerifySignedBytes(key, signature, hash.data(), hash.size());
  }
  int64_t size = platform::FileSize(path);
  if (size < 0) return Fail("cannot read " + path);
  // Bounds the allocation below, as the whole content has to be in memory at once.
  if (size > kMaxWholeFileSignedSize) {
    return Fail("the file is too large for a signature of the whole file; sign its hash");
  }
  // With nothrow, a lack of memory becomes an ordinary failure instead of an exception.
  std::unique_ptr<char[]> whole(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
  if (!whole) return Fail("not enough memory to check the signature of " + path);
  // Asking for one byte beyond the size reveals a file that has grown since it was measured; a
  // shorter read fails as well.
  int64_t got = platform::ReadFileStart(path, whole.get(), size + 1);
  if (got != size) return Fail("cannot read " + path);
  return VerifySignedBytes(key, signature, whole.get(), static_cast<size_t>(size));
}

// The key is read first, so a bad key file is reported before the signature file is opened.
SignatureResult VerifyFileSignature(const std::string& path, const std::string& keyPath,
                                    const std::string& signaturePath) {
  PublicKey key;
  SignatureResult read = ReadPublicKey(keyPath, key);
  if (!read.ok) return read;
  return VerifyFileSignature(path, key, signaturePath);
}

}  // namespace upd
