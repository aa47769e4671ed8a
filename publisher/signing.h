// The publisher's Ed25519 key pair (libsodium) and the key file that holds the secret half.
//
// Key file: text, created 0600 and never overwritten:
//   ZORV-PUBLISH ED25519 SECRET KEY v1
//   public <44-character base64 of the 32-byte public key>
//   secret <88-character base64 of libsodium's 64-byte secret key (seed, then public key)>
// The "public" line is a convenience; when present it must match the secret.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace signing {

inline constexpr std::string_view kKeyFileHeader = "ZORV-PUBLISH ED25519 SECRET KEY v1";

// A secret key held in memory that libsodium guards and wipes when it is freed.
class SecretKey {
 public:
  SecretKey();
  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&&) = delete;
  SecretKey(const SecretKey&) = delete;

  unsigned char* bytes() { return bytes_; }
  const unsigned char* bytes() const { return bytes_; }
  // The public half, as the 44-character base64 text.
  std::string publicKeyBase64() const;
  // The detached signature of `message` as standard base64 with padding (88 characters).
  std::string signBase64(std::string_view message) const;

 private:
  unsigned char* bytes_;  // 64 bytes from sodium_malloc
};

// Must run before any other call here; fails when libsodium cannot start.
Status initSodium();

// Makes a key pair and writes it to `path` (created 0600; an existing file is an error).
// Returns the public key text.
Result<std::string> generateKeyFile(const std::string& path);
// Reads a key file written by generateKeyFile and checks that its halves belong together.
Result<SecretKey> loadKeyFile(const std::string& path);

// Decodes the 44-character base64 public key (white space at both ends ignored).
Result<std::array<unsigned char, 32>> decodePublicKey(std::string_view text);
// Checks a signature file's text (standard base64, line ends allowed) against `message`.
Status verifySignatureText(std::string_view signatureText, std::string_view message,
                           const std::array<unsigned char, 32>& publicKey);

// Standard base64 with padding.
std::string base64(const unsigned char* data, size_t size);

}  // namespace signing
