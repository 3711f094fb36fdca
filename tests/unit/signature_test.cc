// The minisign key and signature readers, the check of signed bytes and the
// crypto primitives under them. The keys and signatures below were made with
// the minisign tool over kMessage.
#include "updater/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"
#include "tests/support/test_util.h"

namespace {

using testing_support::WriteFile;

const char kMessage[] = "package bytes\n";

const char kKeyA[] =
    "untrusted comment: minisign public key 30BE01A68A39E138\n"
    "RWQ44TmKpgG+MOKjDJjhnCcrrOmXcx4NXkz1UFoAorqCLTT29D1q9QgO\n";

// Prehashed (the tool's default form), by key A.
const char kHashedByA[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUQ44TmKpgG+"
    "ML6vNyknA6el4fS6LkUWjfhqo9v3PLdJuHEol1lJ1xCe6nNGE3f5YWRoOvHM25SNSNWUUE5BB1fzfDHPgqpc"
    "TAo=\n"
    "trusted comment: timestamp:1 file:msg hashed\n"
    "+YQr3QygEYGAJGA9pIZ7n6P/mpxK9xfYARuMcOwEQEXJMVG6N6QZrY3bB0Kj/3aNLv58ndSUMwBPd45cGlIrBA==\n";

// Over the whole message, by key A.
const char kWholeByA[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWQ44TmKpgG+MNHk+j4VHEEniW2LosUuOdHL+j87ly4I7ZAVA0D+Qe5yNXshQFdAjVVYlF1/"
    "t5oWzVhYy+3IVWpmaenvvX/X"
    "ZAg=\n"
    "trusted comment: legacy\n"
    "PNs0JBO+PGg/MtNelPf5m+yAhRGeMBvZn5M4uqGvX7wr3Ml2va/o6mXwst/fG32hrTPuwk9XXlhEONFceIQVAw==\n";

// Prehashed, by another key.
const char kHashedByB[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUSuQy5kE4jwQuAiS5tliF0+"
    "GDy6ycuHqE0e9fcMW2dBaXlT263ROuuIWVfqNO8ifo81kfA7URLKh9MnA0q7nBKJczRQ2Y/j"
    "0AA=\n"
    "trusted comment: other\n"
    "Ex2Vk/679MKboFtGeEQb3CXY5Qgx/oWB5GBu0Kji/A2YqY3U9SAL+0dbc9LpR1vAVrE2IcC87N13KCI5hctnAA==\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Checks `message` against `signatureText` with key A, through files as the
// updater reads them.
upd::SignatureResult CheckFile(const std::string& message, const std::string& signatureText,
                               const std::string& keyText = kKeyA) {
  testing_support::TempDir dir;
  WriteFile(dir.File("pkg.zip"), message);
  WriteFile(dir.File("pkg.zip.minisig"), signatureText);
  WriteFile(dir.File("updater.pub"), keyText);
  return upd::VerifyFileSignature(dir.File("pkg.zip"), dir.File("updater.pub"),
                                  dir.File("pkg.zip.minisig"));
}

TEST(Signature, BothFormsOfTheTrustedKeyHold) {
  for (const char* signature : {kHashedByA, kWholeByA}) {
    upd::SignatureResult result = CheckFile(kMessage, signature);
    EXPECT_TRUE(result.ok) << result.reason;
  }
  // Windows line ends, as a file edited there would have them.
  std::string crlf;
  for (char c : std::string(kHashedByA))
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(CheckFile(kMessage, crlf, Replace(kKeyA, "\n", "\r\n")).ok);
}

TEST(Signature, EveryChangeFailsWithItsReason) {
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    const char* reason;
  };
  const Case cases[] = {
      {"a changed byte, prehashed", "package bytez\n", kHashedByA, "does not match the file"},
      {"a changed byte, whole file", "package bytez\n", kWholeByA, "does not match the file"},
      {"a byte more", std::string(kMessage) + "x", kHashedByA, "does not match the file"},
      {"another key", kMessage, kHashedByB, "another key"},
      {"a changed trusted comment", kMessage, Replace(kHashedByA, "timestamp:1 ", "timestamp:2 "),
       "trusted comment"},
      {"a trusted comment with a blank more", kMessage,
       Replace(kHashedByA, "hashed\n", "hashed \n"), "trusted comment"},
      {"the form changed to whole file", kMessage, Replace(kHashedByA, "RUQ44", "RWQ44"),
       "does not match the file"},
  };
  for (const Case& c : cases) {
    upd::SignatureResult result = CheckFile(c.message, c.signature);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << c.name << ": " << result.reason;
  }
}

TEST(Signature, MalformedKeyFilesAreRefused) {
  const std::string key = kKeyA;
  const std::string cases[] = {
      "",
      "\n\n",
      // the key line alone, without its comment
      "RWQ44TmKpgG+MOKjDJjhnCcrrOmXcx4NXkz1UFoAorqCLTT29D1q9QgO\n",
      Replace(key, "untrusted comment: ", "comment: "),
      // a signature file in its place
      kHashedByA,
      // a character outside base64, a missing one, one more
      Replace(key, "RWQ44", "RWQ4*"),
      Replace(key, "9QgO", "9Qg"),
      Replace(key, "9QgO", "9QgOAAAA"),
      // not an Ed25519 key
      Replace(key, "RWQ", "RUQ"),
      key + "one more line\n",
  };
  for (const std::string& text : cases) {
    upd::PublicKey parsed;
    EXPECT_FALSE(upd::ParsePublicKey(text, parsed).ok) << text;
  }
  upd::PublicKey parsed;
  ASSERT_TRUE(upd::ParsePublicKey(key, parsed).ok);
  // The key id as the tool prints it is the 8 bytes in reverse order.
  EXPECT_EQ(parsed.keyId[0], 0x38);
  EXPECT_EQ(parsed.keyId[7], 0x30);

  testing_support::TempDir dir;
  EXPECT_FALSE(upd::ReadPublicKey(dir.File("missing.pub"), parsed).ok);
  WriteFile(dir.File("large.pub"), key + std::string(upd::kMaxKeyFileSize, '\n'));
  EXPECT_FALSE(upd::ReadPublicKey(dir.File("large.pub"), parsed).ok);
}

TEST(Signature, MalformedSignatureFilesAreRefused) {
  const std::string sig = kHashedByA;
  const std::string cases[] = {
      "",
      sig.substr(0, sig.find("trusted comment")),
      Replace(sig, "trusted comment: ", "trusted: "),
      Replace(sig, "untrusted comment: ", ""),
      // an unknown algorithm
      Replace(sig, "RUQ44", "RXQ44"),
      // the signature line cut short, the global signature missing a character
      Replace(sig, "TAo=", ""),
      Replace(sig, "IrBA==", "IrB=="),
      // non-canonical base64: bits set after the last byte
      Replace(sig, "IrBA==", "IrBB=="),
      sig + "a fifth line\n",
      kKeyA,
  };
  for (const std::string& text : cases) {
    upd::Signature parsed;
    EXPECT_FALSE(upd::ParseSignature(text, parsed).ok) << text;
    EXPECT_FALSE(CheckFile(kMessage, text).ok) << text;
  }
  // Too large to be a signature file, whatever it holds.
  EXPECT_FALSE(CheckFile(kMessage, sig + std::string(upd::kMaxSignatureFileSize, '\n')).ok);
}

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

TEST(Crypto, Blake2b512WholeAndInPiecesAndOfAFile) {
  const std::string abc =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  uint8_t out[platform::kBlake2b512Size];
  platform::Blake2b512State state;
  ASSERT_TRUE(platform::Blake2b512Begin(state));
  ASSERT_TRUE(platform::Blake2b512Update(state, "a", 1));
  ASSERT_TRUE(platform::Blake2b512Update(state, "", 0));
  ASSERT_TRUE(platform::Blake2b512Update(state, "bc", 2));
  ASSERT_TRUE(platform::Blake2b512Finish(state, out));
  EXPECT_EQ(Hex(out, sizeof out), abc);
  EXPECT_EQ(state.context, nullptr);

  testing_support::TempDir dir;
  // Larger than one read of the file, so the pieces meet.
  std::string bytes = testing_support::PatternBytes(200000, 5);
  WriteFile(dir.File("f"), bytes);
  ASSERT_TRUE(platform::Blake2b512OfFile(dir.File("f"), out));
  uint8_t whole[platform::kBlake2b512Size];
  ASSERT_TRUE(platform::Blake2b512Begin(state));
  ASSERT_TRUE(platform::Blake2b512Update(state, bytes.data(), bytes.size()));
  ASSERT_TRUE(platform::Blake2b512Finish(state, whole));
  EXPECT_EQ(Hex(out, sizeof out), Hex(whole, sizeof whole));
  EXPECT_FALSE(platform::Blake2b512OfFile(dir.File("missing"), out));
  EXPECT_FALSE(platform::Blake2b512OfFile(dir.path(), out));
}

TEST(Crypto, Ed25519VerifiesOnlyTheSignedMessage) {
  // The first test vector of RFC 8032: the empty message.
  const std::string key = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string signature = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  auto verify = [&](const std::string& k, const std::string& s, const std::string& m) {
    return platform::VerifyEd25519(reinterpret_cast<const uint8_t*>(k.data()),
                                   reinterpret_cast<const uint8_t*>(s.data()), m.data(), m.size());
  };
  EXPECT_TRUE(verify(key, signature, ""));
  EXPECT_FALSE(verify(key, signature, "x"));
  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(verify(key, flipped, ""));
  // A key that is no point of the curve is refused, not a crash.
  EXPECT_FALSE(verify(std::string(32, '\xff'), signature, ""));
}

}  // namespace
