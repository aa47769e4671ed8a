/*
 * Tests verifyAndReadManifest, which checks a base64 Ed25519 detached signature over the exact
 * manifest bytes with a base64 public key, and only then parses. The tests cover signature text
 * forms, key forms, single-bit changes and unreadable but correctly signed manifests. Signer makes
 * a fresh key pair with libsodium to sign each case.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "manifest_stage.h"

namespace {

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the terminating NUL, so the last character is dropped.
  out.resize(out.size() - 1);
  return out;
}

class Signer {
 public:
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    // Each Signer gets a fresh random key pair, which is how the "other key" case gets a valid
    // signature under the wrong key.
    crypto_sign_keypair(pk_, sk_);
  }
  std::string publicKey() const { return base64(std::string(reinterpret_cast<const char*>(pk_), 32)); }
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk_);
    return base64(std::string(reinterpret_cast<const char*>(sig), sizeof sig));
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

// The trailing line feed is part of the signed bytes.
const std::string kManifest = R"({"version":"7","files":[]})" "\n";

}  // namespace

TEST(Signature, SignatureForms) {
  Signer signer;
  const std::string sig = signer.sign(kManifest);
  struct Case {
    const char* name;
    std::string sigText;
    std::string expectedError;  // empty: verifies
  } cases[] = {
      {"canonical", sig, ""},
      {"trailing line end", sig + "\n", ""},
      {"CRLF and blanks around", "  " + sig + "\r\n", ""},
      {"broken over lines", sig.substr(0, 40) + "\r\n" + sig.substr(40, 30) + "\n" + sig.substr(70), ""},
      {"no padding", sig.substr(0, 86), "bad manifest .sig (base64): "},
      {"blank inside", sig.substr(0, 40) + " " + sig.substr(40), "bad manifest .sig (base64): "},
      {"empty", "", "manifest signature invalid"},
      {"too short", base64(std::string(63, 'x')), "manifest signature invalid"},
      {"too long", base64(std::string(65, 'x')), "manifest signature invalid"},
      {"other key", Signer().sign(kManifest), "manifest signature invalid"},
  };
  for (const Case& c : cases) {
    auto m = verifyAndReadManifest({kManifest, c.sigText, "manifest.json"}, signer.publicKey());
    if (c.expectedError.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->Version, "7");
    } else {
      ASSERT_FALSE(m) << c.name;
      // rfind(prefix, 0) == 0 checks that the message starts with the expected text.
      EXPECT_EQ(m.error().message().rfind(c.expectedError, 0), 0u) << c.name << ": " << m.error().message();
    }
  }
}

TEST(Signature, AnyChangedByteFails) {
  Signer signer;
  const std::string sig = signer.sign(kManifest);
  for (size_t i = 0; i < kManifest.size(); ++i) {
    std::string changed = kManifest;
    // Flipping the low bit of every byte, the final line feed included, must break the signature.
    changed[i] ^= 0x01;
    auto m = verifyAndReadManifest({changed, sig, "manifest.json"}, signer.publicKey());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "manifest signature invalid") << i;
  }
}

TEST(Signature, UnreadableButSignedManifestIsAParseError) {
  Signer signer;
  const std::string bad = "{\"files\": 3}";
  // The signature is checked first, so a signed but malformed manifest fails with a "manifest
  // parse: " error rather than a signature error.
  auto m = verifyAndReadManifest({bad, signer.sign(bad), "manifest.json"}, signer.publicKey());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message().rfind("manifest parse: ", 0), 0u) << m.error().message();

  const std::string nothing = "null";
  auto empty = verifyAndReadManifest({nothing, signer.sign(nothing), "manifest.json"}, signer.publicKey());
  // "null" is signed and parses to an empty manifest.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Files.empty());
}

TEST(Signature, PublicKeyForms) {
  Signer signer;
  EXPECT_TRUE(parseEd25519PubRaw("  " + signer.publicKey() + "\n"));
  auto shortKey = parseEd25519PubRaw(base64("0123456789"));
  ASSERT_FALSE(shortKey);
  // A decoded public key must be exactly 32 bytes.
  EXPECT_EQ(shortKey.error().message(), "bad pubkey length: 10");

  auto m = verifyAndReadManifest({kManifest, signer.sign(kManifest), "manifest.json"}, "");
  ASSERT_FALSE(m);
  // Key errors are prefixed "load pubkey: ", and an empty key decodes to length 0.
  EXPECT_EQ(m.error().message(), "load pubkey: bad pubkey length: 0");
  auto notBase64 = verifyAndReadManifest({kManifest, signer.sign(kManifest), "m"}, "!!!!");
  ASSERT_FALSE(notBase64);
  EXPECT_EQ(notBase64.error().message().rfind("load pubkey: illegal base64", 0), 0u);
}
