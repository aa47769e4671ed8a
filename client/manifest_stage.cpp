/*
 * Fetches the release manifest and its base64 signature over HTTPS, checks the signature with
 * Ed25519 against the embedded public key, then reads the JSON and applies the safety checks.
 * runManifestStage fixes the order: fetchVersionedManifest prefers the release named by index.json
 * and falls back to manifest.json, and verifyAndReadManifest parses the manifest only after the
 * signature over its exact bytes has passed.
 */
#include "manifest_stage.h"

#include <sodium.h>

#include "console.h"
#include "embed_pubkey.h"
#include "http_client.h"
#include "release_reader.h"
#include "settings.h"
#include "text.h"

namespace {

// Both downloads must succeed. The first failure is returned unchanged, and the signature is not
// requested when the manifest download fails.
Result<FetchedManifest> fetchNamed(const std::string& manifestName, const std::string& sigName) {
  auto manifest = httpGetBytes(settings::baseURL + "/" + manifestName);
  if (!manifest) return fail(manifest.error());
  auto sig = httpGetString(settings::baseURL + "/" + sigName);
  if (!sig) return fail(sig.error());
  return FetchedManifest{std::move(*manifest), std::move(*sig), manifestName};
}

// The "=" character passes here wherever it stands; sodium decides where padding may appear.
bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

Result<FetchedManifest> fetchVersionedManifest() {
  // A missing or unreadable index, or one with an empty Latest, leads to the fallback without any
  // message. A usable index selects a versioned pair, and a failure there gets no fallback. For
  // example, Latest "1.2" fetches manifest-1.2.json and manifest-1.2.sig.
  auto index = httpGetBytes(settings::baseURL + "/index.json");
  if (index) {
    auto idx = readIndexFile(*index);
    if (idx && !idx->Latest.empty()) {
      return fetchNamed("manifest-" + idx->Latest + ".json", "manifest-" + idx->Latest + ".sig");
    }
  }
  auto manifest = httpGetBytes(settings::baseURL + "/manifest.json");
  if (!manifest) {
    // Both errors are reported only when index.json itself could not be fetched. An index that
    // arrived but was unusable leaves just the fallback's error.
    if (!index) {
      return fail("get index.json failed: " + index.error().message() +
                  "; fallback manifest.json failed: " + manifest.error().message());
    }
    return fail(manifest.error());
  }
  auto sig = httpGetString(settings::baseURL + "/manifest.sig");
  if (!sig) return fail(sig.error());
  return FetchedManifest{std::move(*manifest), std::move(*sig), "manifest.json"};
}

Result<std::string> decodeBase64(const std::string& encoded) {
  if (sodium_init() < 0) return fail("base64: the crypto library cannot start");
  // sodium skips the characters it is told to ignore anywhere; only CR and LF may be skipped.
  std::string compact;
  compact.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '\r' || c == '\n') continue;
    if (!isBase64Char(c)) {
      return fail("illegal base64 data at input byte " + std::to_string(compact.size()));
    }
    compact.push_back(c);
  }
  // This is an upper bound on the decoded size: 8 characters give a 9-byte buffer for at most 6
  // decoded bytes, and resize later trims it to the real length.
  std::string decoded(compact.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                             compact.data(), compact.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL);
  // sodium stops at the first character it cannot use, so requiring end to reach the end of the
  // input rejects trailing data. The reported byte position counts the text after CR and LF were
  // removed.
  if (rc != 0 || end != compact.data() + compact.size()) {
    size_t at = end != nullptr ? static_cast<size_t>(end - compact.data()) : 0;
    return fail("illegal base64 data at input byte " + std::to_string(at));
  }
  decoded.resize(length);
  return decoded;
}

Result<std::array<unsigned char, 32>> parseEd25519PubRaw(const std::string& keyText) {
  auto decoded = decodeBase64(text::trimSpace(keyText));
  if (!decoded) return fail(decoded.error());
  if (decoded->size() != 32) return fail("bad pubkey length: " + std::to_string(decoded->size()));
  std::array<unsigned char, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

Result<Manifest> verifyAndReadManifest(const FetchedManifest& fetched,
                                       const std::string& publicKeyText) {
  auto key = parseEd25519PubRaw(publicKeyText);
  if (!key) return fail(Error::wrap("load pubkey: ", key.error()));
  auto sig = decodeBase64(text::trimSpace(fetched.sigB64));
  if (!sig) return fail(Error::wrap("bad manifest .sig (base64): ", sig.error()));
  const auto* message = reinterpret_cast<const unsigned char*>(fetched.manifestBytes.data());
  // The length test comes first because the detached check reads a signature of fixed size from
  // the buffer.
  if (sig->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()), message,
                                  fetched.manifestBytes.size(), key->data()) != 0) {
    return fail("manifest signature invalid");
  }
  auto manifest = readManifest(fetched.manifestBytes);
  if (!manifest) return fail(Error::wrap("manifest parse: ", manifest.error()));
  auto safe = checkManifestSafety(*manifest);
  if (!safe) return fail(safe.error());
  return manifest;
}

Result<Manifest> runManifestStage() {
  auto fetched = fetchVersionedManifest();
  if (!fetched) return fail(fetched.error());
  console::labelLine("Using manifest:", fetched->manifestName);
  return verifyAndReadManifest(*fetched, settings::embeddedPubKey);
}
