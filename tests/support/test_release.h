// Signed releases written straight to a folder, so tests need neither the publisher tool nor
// the client to make one: chunks/xx/<digest>, the manifest, its Ed25519 signature, index.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// An Ed25519 key pair for tests (libsodium).
class TestKey {
 public:
  // The same pair for the same seed byte, in every run.
  static TestKey fromSeed(uint8_t seed);
  // A fresh random pair.
  static TestKey generate();

  // 44 characters of standard base64: what the updater's embedded key setting holds.
  std::string publicKeyBase64() const;
  // The detached 64-byte signature of `message`, raw and as standard base64 (88 characters).
  std::string sign(std::string_view message) const;
  std::string signBase64(std::string_view message) const;

 private:
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
};

// Standard base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);

struct ReleaseFile {
  std::string path;   // manifest path, "/"-separated
  std::string bytes;  // content
  std::string mode;   // optional "mode" value
};

struct ReleaseOptions {
  std::string appId = "zorv-test";
  std::string version = "1.0.0";
  std::string createdAt = "2024-01-01T00:00:00Z";
  // Label of the release: with one, "manifest-<label>.json"/".sig" and an index.json naming
  // it; without, the unversioned "manifest.json"/"manifest.sig" and no index.
  std::string label;
  bool writeIndex = true;
  // Files are cut into chunks of this many bytes (the last one shorter; an empty file has no
  // chunks).
  size_t chunkSize = 64 * 1024;
  // The "self" record as written, when there is one.
  std::optional<nlohmann::ordered_json> self;
};

struct ChunkRef {
  std::string sha256;
  int64_t size = 0;
};

struct WrittenFile {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  std::vector<ChunkRef> chunks;  // in order, repeats kept
  std::string mode;
};

struct WrittenRelease {
  std::string manifestName;  // "manifest-<label>.json" or "manifest.json"
  std::string signatureName;
  std::string manifestBytes;  // exactly what was signed and written
  std::string signatureText;  // the signature file's content (base64 and a line end)
  std::vector<WrittenFile> files;
  std::map<std::string, std::string> chunks;  // digest -> bytes, each chunk once
};

// Writes a whole signed release under `root` (which it creates).
WrittenRelease writeRelease(const std::filesystem::path& root,
                            const std::vector<ReleaseFile>& files, const TestKey& key,
                            const ReleaseOptions& options = {});

// ---- pieces, for documents that a test wants to shape itself ----

// "chunks/<first two>/<digest>" below the root.
std::string chunkRelativePath(const std::string& digest);
// Writes one chunk file under `root` and returns its digest.
std::string writeChunk(const std::filesystem::path& root, std::string_view bytes);
// The manifest JSON text of the options and files (keys in the documented order).
std::string manifestJson(const ReleaseOptions& options, const std::vector<WrittenFile>& files);
// Writes `bytes` as `name` and its base64 signature (with a line end) as `signatureName`.
void writeSigned(const std::filesystem::path& root, const std::string& name,
                 const std::string& signatureName, std::string_view bytes, const TestKey& key);
// index.json naming `latest`, with one release item for it.
void writeIndex(const std::filesystem::path& root, const std::string& latest);

}  // namespace testsupport
