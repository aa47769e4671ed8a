/*
 * Creates, stores, loads and uses the publisher's Ed25519 key through libsodium, and checks
 * signatures against a public key. generateKeyFile writes the key text through
 * writeNewPrivateFile. loadKeyFile reads it back with readSmallFile, finds lines with lineValue,
 * decodes them with decodeExactly and checks them with halvesBelongTogether. The secret lives in
 * SecretKey's sodium_malloc buffer, and copies in ordinary memory are wiped with sodium_memzero
 * after use.
 */
#include "signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform.h"
#include "text.h"

namespace signing {
namespace {

constexpr size_t kSecretSize = crypto_sign_SECRETKEYBYTES;  // 64
constexpr size_t kPublicSize = crypto_sign_PUBLICKEYBYTES;  // 32
// A well-formed key file is under 200 bytes, so anything past this cap is rejected rather than
// read on.
constexpr size_t kLargestKeyFile = 4096;

std::string systemMessage(const std::string& operation, const std::string& path) {
  // errno must still hold the failing call's code, so callers build this message before close or
  // unlink can change it.
  return operation + " " + path + ": " + std::strerror(errno);
}

// Writes the whole text to a file that must not exist yet, owner-only from the first byte.
Status writeNewPrivateFile(const std::string& path, const std::string& content) {
  // O_EXCL makes an existing file an error instead of truncating it, and O_NOFOLLOW refuses a
  // symbolic link as the last path part. Mode 0600 applies from creation, so the file never
  // carries wider permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      return fail("key file " + path + " already exists; refusing to overwrite it");
    return fail(systemMessage("create", path));
  }
  size_t done = 0;
  // write may store fewer bytes than asked or be interrupted by a signal; the loop resumes from
  // done until every byte is written.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The partly written file is removed so that a retry is not blocked by O_EXCL.
      auto error = systemMessage("write", path);
      ::close(fd);
      ::unlink(path.c_str());
      return fail(error);
    }
    done += static_cast<size_t>(n);
  }
  // fsync makes the key durable before success is reported; a failure here also removes the file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto error = systemMessage("write", path);
    ::unlink(path.c_str());
    return fail(error);
  }
  return {};
}

Result<std::string> readSmallFile(const std::string& path) {
  auto file = platform::fileSystem().openRead(path);
  if (!file) return fail(file.error());
  std::string content;
  char buffer[1024];
  for (;;) {
    auto n = (*file)->read(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
    // The limit is checked after each append of up to 1024 bytes, so at most 4096 + 1024 bytes are
    // held before the text is wiped and rejected.
    if (content.size() > kLargestKeyFile) {
      sodium_memzero(content.data(), content.size());
      sodium_memzero(buffer, sizeof buffer);
      return fail("key file " + path + " is too large to be a zorv-publish key file");
    }
  }
  sodium_memzero(buffer, sizeof buffer);
  return content;
}

// The value of the line "<name> <value>", or empty.
std::string_view lineValue(std::string_view content, std::string_view name) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The name must be followed by a space, so "secret" does not match a line starting "secretx".
    // The first matching line wins, and the result points into content.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ' ')
      return line.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

bool startsWithHeader(std::string_view content) {
  // The header must end at a line end or at the end of the text, so a first line that merely
  // starts with it is rejected.
  return content.substr(0, kKeyFileHeader.size()) == kKeyFileHeader &&
         (content.size() == kKeyFileHeader.size() || content[kKeyFileHeader.size()] == '\n' ||
          content[kKeyFileHeader.size()] == '\r');
}

// Decodes strict standard base64 into exactly `size` bytes.
bool decodeExactly(std::string_view text, unsigned char* out, size_t size) {
  size_t length = 0;
  // Three spare bytes let a text that decodes slightly longer than size be read and then rejected
  // by the length test; longer texts make the call fail for lack of room. The null ignore set
  // admits no white space.
  std::vector<unsigned char> scratch(size + 3);
  if (sodium_base642bin(scratch.data(), scratch.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size) {
    sodium_memzero(scratch.data(), scratch.size());
    return false;
  }
  std::memcpy(out, scratch.data(), size);
  sodium_memzero(scratch.data(), scratch.size());
  return true;
}

// Whether the 64 bytes are a libsodium secret key whose public half matches its seed.
bool halvesBelongTogether(const unsigned char* secret) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  unsigned char publicKey[kPublicSize];
  unsigned char derived[kSecretSize];
  // libsodium's secret key starts with the seed; rebuilding the pair from it and comparing all 64
  // bytes in constant time catches a public half that does not match.
  crypto_sign_ed25519_sk_to_seed(seed, secret);
  crypto_sign_seed_keypair(publicKey, derived, seed);
  const bool same = sodium_memcmp(derived, secret, kSecretSize) == 0;
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(derived, sizeof derived);
  return same;
}

}  // namespace

SecretKey::SecretKey() : bytes_(static_cast<unsigned char*>(sodium_malloc(kSecretSize))) {
  if (bytes_ == nullptr) throw std::bad_alloc();
}
SecretKey::~SecretKey() {
  if (bytes_ != nullptr) sodium_free(bytes_);
}
// The source is left null so that only one object frees the buffer; the destructor skips null.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }

std::string SecretKey::publicKeyBase64() const {
  unsigned char publicKey[kPublicSize];
  crypto_sign_ed25519_sk_to_pk(publicKey, bytes_);
  return base64(publicKey, sizeof publicKey);
}

std::string SecretKey::signBase64(std::string_view message) const {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), bytes_);
  return base64(signature, sizeof signature);
}

Status initSodium() {
  // sodium_init returns 1 when libsodium is already initialised, so only negative values fail and
  // repeated calls are harmless.
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  return {};
}

std::string base64(const unsigned char* data, size_t size) {
  // The encoded length includes a terminating nul, e.g. 45 for 32 bytes; resizing to strlen drops
  // it and leaves 44 characters.
  const size_t capacity = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL);
  std::string out(capacity, '\0');
  sodium_bin2base64(out.data(), capacity, data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> generateKeyFile(const std::string& path) {
  SecretKey key;
  unsigned char publicKey[kPublicSize];
  // The secret goes straight into the guarded buffer; only its base64 copy passes through ordinary
  // memory, in content, which is wiped after the write whether or not it succeeded.
  crypto_sign_keypair(publicKey, key.bytes());
  const std::string publicText = base64(publicKey, sizeof publicKey);
  std::string content = std::string(kKeyFileHeader) + "\npublic " + publicText + "\nsecret " +
                        base64(key.bytes(), kSecretSize) + "\n";
  auto written = writeNewPrivateFile(path, content);
  sodium_memzero(content.data(), content.size());
  if (!written) return fail(written.error());
  return publicText;
}

Result<SecretKey> loadKeyFile(const std::string& path) {
  auto content = readSmallFile(path);
  if (!content) return fail(content.error());
  auto wipe = [&] { sodium_memzero(content->data(), content->size()); };
  if (!startsWithHeader(*content)) {
    wipe();
    return fail("key file " + path + " is not a zorv-publish key file (its first line is not " +
                std::string(kKeyFileHeader) + ")");
  }
  SecretKey key;
  // Both values are taken before wipe(): lineValue returns views into content, so the public line
  // is copied into its own string first.
  const bool decoded = decodeExactly(lineValue(*content, "secret"), key.bytes(), kSecretSize);
  const std::string publicLine(lineValue(*content, "public"));
  wipe();
  if (!decoded)
    return fail("key file " + path + ": its \"secret\" line is missing or is not the base64 of " +
                "a 64-byte Ed25519 secret key");
  if (!halvesBelongTogether(key.bytes()))
    return fail("key file " + path + ": the secret key is damaged (its two halves do not match)");
  // A missing public line is accepted; when present, it must equal the public half derived from
  // the secret.
  if (!publicLine.empty() && publicLine != key.publicKeyBase64())
    return fail("key file " + path + ": its \"public\" line does not belong to its secret key");
  return key;
}

Result<std::array<unsigned char, 32>> decodePublicKey(std::string_view text) {
  const std::string trimmed = text::trimSpace(text);
  std::array<unsigned char, 32> key{};
  if (!decodeExactly(trimmed, key.data(), key.size()))
    return fail("public key " + text::quote(trimmed) +
                " is not the 44-character base64 text of a 32-byte Ed25519 key");
  return key;
}

Status verifySignatureText(std::string_view signatureText, std::string_view message,
                           const std::array<unsigned char, 32>& publicKey) {
  const std::string trimmed = text::trimSpace(signatureText);
  // Decoded base64 is never longer than its text, so a buffer of trimmed.size() bytes always fits;
  // CR and LF inside the text are skipped.
  std::vector<unsigned char> signature(trimmed.size());
  size_t length = 0;
  if (sodium_base642bin(signature.data(), signature.size(), trimmed.data(), trimmed.size(), "\r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("the signature file is not valid base64");
  if (length != crypto_sign_BYTES)
    return fail("the signature decodes to " + std::to_string(length) + " bytes, not 64");
  if (crypto_sign_verify_detached(signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), publicKey.data()) != 0)
    return fail("the signature does not match the manifest and this public key");
  return {};
}

}  // namespace signing
