/*
 * Builds signed release folders for tests from libsodium Ed25519 keys and nlohmann ordered JSON.
 * writeRelease cuts each file into chunks stored under their SHA-256 digests and builds a manifest
 * from the file and chunk records. It signs the manifest's exact bytes and, for a labelled
 * release, can add an index. The smaller helpers are the same steps, callable on their own.
 */
#include "test_release.h"

#include <sodium.h>

#include <stdexcept>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Called before each libsodium use here; repeated calls are allowed and only the first does the
// setup.
void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

// Pieces are views into bytes and live only as long as it does; 150000 bytes with size 65536 give
// 65536, 65536 and 18928, and empty input gives none.
std::vector<std::string_view> cut(std::string_view bytes, size_t size) {
  if (size == 0) throw std::invalid_argument("chunk size 0");
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

}  // namespace

TestKey TestKey::fromSeed(uint8_t seed) {
  initSodium();
  std::array<unsigned char, crypto_sign_SEEDBYTES> seedBytes;
  // All 32 seed bytes hold the same value, so one seed byte always yields the same key pair.
  seedBytes.fill(seed);
  TestKey key;
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seedBytes.data());
  return key;
}

TestKey TestKey::generate() {
  initSodium();
  TestKey key;
  crypto_sign_keypair(key.public_.data(), key.secret_.data());
  return key;
}

std::string TestKey::publicKeyBase64() const {
  return base64(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

std::string TestKey::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return signature;
}

std::string TestKey::signBase64(std::string_view message) const { return base64(sign(message)); }

std::string base64(std::string_view bytes) {
  initSodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length counts a terminating NUL: 32 bytes need 45 characters, trimmed to 44 below.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string chunkRelativePath(const std::string& digest) {
  // A digest starting "ab" gives "chunks/ab/" followed by the whole digest.
  return "chunks/" + digest.substr(0, 2) + "/" + digest;
}

std::string writeChunk(const fs::path& root, std::string_view bytes) {
  // Identical chunks map to the same path, so a repeated piece just rewrites the same file with
  // the same bytes.
  std::string digest = sha256Hex(bytes);
  writeFile(root / chunkRelativePath(digest), bytes);
  return digest;
}

std::string manifestJson(const ReleaseOptions& options, const std::vector<WrittenFile>& files) {
  // ordered_json keeps insertion order, so keys appear exactly as assigned here and the signed
  // bytes are the same in every run.
  nlohmann::ordered_json manifest;
  manifest["app_id"] = options.appId;
  manifest["version"] = options.version;
  manifest["created_at"] = options.createdAt;
  manifest["files"] = nlohmann::ordered_json::array();
  for (const WrittenFile& file : files) {
    nlohmann::ordered_json entry;
    entry["path"] = file.path;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    entry["chunks"] = nlohmann::ordered_json::array();
    for (const ChunkRef& chunk : file.chunks) {
      entry["chunks"].push_back({{"sha256", chunk.sha256}, {"size", chunk.size}});
    }
    // An empty mode leaves the key out entirely rather than writing an empty string; self is
    // likewise written only when set.
    if (!file.mode.empty()) entry["mode"] = file.mode;
    manifest["files"].push_back(entry);
  }
  if (options.self) manifest["self"] = *options.self;
  // The trailing newline is part of the bytes that get signed.
  return manifest.dump(2) + "\n";
}

void writeSigned(const fs::path& root, const std::string& name, const std::string& signatureName,
                 std::string_view bytes, const TestKey& key) {
  writeFile(root / name, bytes);
  writeFile(root / signatureName, key.signBase64(bytes) + "\n");
}

void writeIndex(const fs::path& root, const std::string& latest) {
  nlohmann::ordered_json index;
  index["latest"] = latest;
  index["releases"] = nlohmann::ordered_json::array(
      {{{"version", latest},
        {"manifest", "manifest-" + latest + ".json"},
        {"created_at", "2024-01-01T00:00:00Z"}}});
  writeFile(root / "index.json", index.dump(2) + "\n");
}

WrittenRelease writeRelease(const fs::path& root, const std::vector<ReleaseFile>& files,
                            const TestKey& key, const ReleaseOptions& options) {
  fs::create_directories(root);
  WrittenRelease release;
  for (const ReleaseFile& file : files) {
    WrittenFile written{file.path, sha256Hex(file.bytes), static_cast<int64_t>(file.bytes.size()),
                        {}, file.mode};
    for (std::string_view piece : cut(file.bytes, options.chunkSize)) {
      std::string digest = writeChunk(root, piece);
      // emplace keeps the first entry for a repeated digest, so the map holds each chunk once
      // while written.chunks keeps every occurrence.
      release.chunks.emplace(digest, std::string(piece));
      written.chunks.push_back({digest, static_cast<int64_t>(piece.size())});
    }
    release.files.push_back(std::move(written));
  }
  release.manifestBytes = manifestJson(options, release.files);

  // An empty label selects the unversioned names, and then no index is written even when
  // writeIndex is set.
  bool versioned = !options.label.empty();
  release.manifestName = versioned ? "manifest-" + options.label + ".json" : "manifest.json";
  release.signatureName = versioned ? "manifest-" + options.label + ".sig" : "manifest.sig";
  writeSigned(root, release.manifestName, release.signatureName, release.manifestBytes, key);
  // Signing again gives the same text as the file just written, because Ed25519 signing is
  // deterministic.
  release.signatureText = key.signBase64(release.manifestBytes) + "\n";
  if (versioned && options.writeIndex) writeIndex(root, options.label);
  return release;
}

}  // namespace testsupport
