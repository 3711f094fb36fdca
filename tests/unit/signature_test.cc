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

bool Verify(const std::string& key, const std::string& signature, const std::string& message) {
  return platform::VerifyEd25519(reinterpret_cast<const uint8_t*>(key.data()),
                                 reinterpret_cast<const uint8_t*>(signature.data()), message.data(),
                                 message.size());
}

// Test vectors of RFC 8032 (section 7.1): key, message, signature.
struct Vector {
  const char* key;
  const char* message;
  const char* signature;
};
const Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    // TEST SHA(abc): the message is the SHA-512 hash of "abc".
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Crypto, Ed25519VerifiesOnlyTheSignedMessage) {
  for (const Vector& v : kRfc8032) {
    const std::string key = Unhex(v.key), message = Unhex(v.message);
    const std::string signature = Unhex(v.signature);
    EXPECT_TRUE(Verify(key, signature, message)) << v.key;
    EXPECT_FALSE(Verify(key, signature, message + "x")) << v.key;
    for (size_t at : {size_t{10}, size_t{40}, size_t{63}}) {
      std::string flipped = signature;
      flipped[at] ^= 1;
      EXPECT_FALSE(Verify(key, flipped, message)) << v.key << " byte " << at;
    }
    std::string otherKey = key;
    otherKey[5] ^= 1;
    EXPECT_FALSE(Verify(otherKey, signature, message)) << v.key;
  }
}

TEST(Crypto, Ed25519TakesMessagesOfAnySize) {
  // Made for this test with a key of its own over 70000 pattern bytes: more
  // than one 64 KiB piece, as a whole-file signature of a package is.
  const std::string key = Unhex("c5db2c53c2bcf3dd886f05e60ac9828ed244e61a4fdc09277d58bdf4af1ba29f");
  const std::string signature = Unhex(
      "f3068730552239fabf4156bc694877fc8b27ac2a6a062cd90890427090949e1b2c9e6353bdcb161b294cb9db5cc3"
      "fbb85ca1496e60c3712d1dbdd3efb7195d04");
  std::string message = testing_support::PatternBytes(70000, 9);
  EXPECT_TRUE(Verify(key, signature, message));
  message[69999] ^= 1;
  EXPECT_FALSE(Verify(key, signature, message));
}

// Adds the group order L to the S half of a signature: the same point
// equation holds, but RFC 8032 asks for S < L, so the second form of every
// signature is refused.
std::string WithSPlusOrder(std::string signature) {
  const std::string order =
      Unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  int carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    int sum = static_cast<uint8_t>(signature[32 + i]) + static_cast<uint8_t>(order[i]) + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

TEST(Crypto, Ed25519RefusesMalformedKeysAndSignatures) {
  const Vector& first = kRfc8032[0];
  const std::string key = Unhex(first.key), signature = Unhex(first.signature);
  const std::string identity = Unhex("01" + std::string(62, '0'));
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
  };
  std::string highS = signature;
  highS[63] = static_cast<char>(highS[63] | 0xe0);
  const Case cases[] = {
      {"S + L", key, WithSPlusOrder(signature)},
      {"S with its top bits set", key, highS},
      {"a y with no point of the curve",
       Unhex("d75a980100b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), signature},
      {"all bits set (y not canonical)", std::string(32, '\xff'), signature},
      {"the key with the sign of x flipped", std::string(key, 0, 31) + char(key[31] ^ 0x80),
       signature},
      // Points of small order, and points with a short coordinate (some of
      // them brought a library down, not just the call).
      {"the identity as key", identity, signature},
      {"y = 0 as key", std::string(32, '\0'), signature},
      {"y = -1 as key", Unhex("ec" + std::string(60, 'f') + "7f"), signature},
      {"y = 2 as key", Unhex("02" + std::string(62, '0')), signature},
      {"y = 1 + p, not canonical, as key", Unhex("ee" + std::string(60, 'f') + "7f"), signature},
  };
  for (const Case& c : cases) EXPECT_FALSE(Verify(c.key, c.signature, "")) << c.name;
  EXPECT_TRUE(Verify(key, signature, ""));
}

}  // namespace
