// The minisign public key and signature readers over arbitrary file texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "updater/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  upd::PublicKey key;
  upd::SignatureResult keyRead = upd::ParsePublicKey(text, key);
  FUZZ_CHECK(keyRead.ok == keyRead.reason.empty());

  upd::Signature signature;
  upd::SignatureResult read = upd::ParseSignature(text, signature);
  FUZZ_CHECK(read.ok == read.reason.empty());
  if (read.ok) {
    // The trusted comment is a part of one line of the text.
    FUZZ_CHECK(signature.trustedComment.find('\n') == std::string::npos);
    FUZZ_CHECK(text.find(signature.trustedComment) != std::string_view::npos);
    // Checking what was read never trusts it: a key of all zeros (a point
    // of small order) and the text itself as the message.
    upd::PublicKey zero;
    upd::SignatureResult checked = upd::VerifySignedBytes(zero, signature, data, size);
    FUZZ_CHECK(checked.ok == checked.reason.empty());
  }
  return 0;
}
