/*
 * Turns manifests and the release index into the exact text written to disk, names their files,
 * checks version labels and keeps the index sorted. Both documents are built as ordered JSON, so
 * keys appear in insertion order, and documentText fixes the formatting. Signatures cover these
 * bytes, so any change here changes what is signed. versionLess compares labels run by run through
 * nextRun and compareNumbers, and withRelease sorts with it.
 */
#include "release_docs.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace release_docs {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kLongestVersion = 64;

Json chunkJson(const Chunk& chunk) {
  Json j;
  j["sha256"] = chunk.SHA256;
  j["size"] = chunk.Size;
  return j;
}

Json fileJson(const FileEntry& file) {
  Json j;
  j["path"] = file.Path;
  j["size"] = file.Size;
  j["sha256"] = file.SHA256;
  j["chunks"] = Json::array();
  for (const auto& chunk : file.Chunks) j["chunks"].push_back(chunkJson(chunk));
  return j;
}

Json selfJson(const SelfInfo& self) {
  Json j;
  j["version"] = self.Version;
  j["path"] = self.Path;
  j["sha256"] = self.SHA256;
  j["size"] = self.Size;
  return j;
}

std::string documentText(const Json& j) { return j.dump(2) + "\n"; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits at the boundaries between digit runs and other runs.
std::string_view nextRun(std::string_view s, size_t& pos) {
  // Needs pos < s.size(); e.g. "10rc" read from 0 returns "10" and leaves pos at 2.
  const size_t start = pos;
  const bool digits = isDigit(s[pos]);
  while (pos < s.size() && isDigit(s[pos]) == digits) ++pos;
  return s.substr(start, pos - start);
}

int compareNumbers(std::string_view a, std::string_view b) {
  // Dropping leading zeros makes "007" and "7" equal; an all-zero run becomes empty because npos
  // is clamped to the size.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // A longer zero-free run is the larger number, so "10" beats "9" without converting, and runs of
  // any length cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::string manifestText(const Manifest& manifest) {
  Json j;
  j["app_id"] = manifest.AppID;
  j["version"] = manifest.Version;
  j["created_at"] = manifest.CreatedAt;
  j["files"] = Json::array();
  for (const auto& file : manifest.Files) j["files"].push_back(fileJson(file));
  // An absent self, or one whose path and digest are both empty, is left out.
  if (manifest.Self && !(manifest.Self->Path.empty() && manifest.Self->SHA256.empty()))
    j["self"] = selfJson(*manifest.Self);
  return documentText(j);
}

std::string indexText(const IndexFile& index) {
  Json j;
  j["latest"] = index.Latest;
  j["releases"] = Json::array();
  for (const auto& release : index.Releases) {
    Json item;
    item["version"] = release.Version;
    item["manifest"] = release.Manifest;
    item["created_at"] = release.CreatedAt;
    j["releases"].push_back(item);
  }
  return documentText(j);
}

std::string signatureFileText(const std::string& signatureBase64) { return signatureBase64 + "\n"; }

std::string manifestName(const std::string& version) { return "manifest-" + version + ".json"; }
std::string signatureName(const std::string& version) { return "manifest-" + version + ".sig"; }

Status validateVersionLabel(std::string_view version) {
  auto allowed = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' ||
           c == '-';
  };
  if (version.empty()) return fail("the version must not be empty");
  if (version.size() > kLongestVersion)
    return fail("the version is longer than " + std::to_string(kLongestVersion) + " characters");
  // A leading '.', '_', '+' or '-' passes the character set, so the first character gets its own
  // test.
  if (!std::isalnum(static_cast<unsigned char>(version[0])) ||
      !std::all_of(version.begin(), version.end(), allowed))
    return fail("version \"" + std::string(version) +
                "\" must start with a letter or digit and hold only letters, digits and . _ + -"
                " (it becomes part of file names and URLs)");
  return {};
}

bool versionLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool numberA = isDigit(a[i]);
    const bool numberB = isDigit(b[j]);
    const std::string_view runA = nextRun(a, i);
    const std::string_view runB = nextRun(b, j);
    // A number sorts before text at the same place, which keeps this a consistent order.
    if (numberA != numberB) return numberA;
    const int order = numberA ? compareNumbers(runA, runB) : runA.compare(runB);
    if (order != 0) return order < 0;
  }
  // The label that runs out first is the smaller: "1.0" sorts before "1.0-rc".
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  // Reached only when every run tied, as with "1.07" and "1.7"; byte order then decides.
  return a < b;
}

IndexFile withRelease(IndexFile index, const ReleaseItem& release) {
  std::erase_if(index.Releases,
                [&](const ReleaseItem& item) { return item.Version == release.Version; });
  index.Releases.push_back(release);
  std::sort(
      index.Releases.begin(), index.Releases.end(),
      [](const ReleaseItem& a, const ReleaseItem& b) { return versionLess(a.Version, b.Version); });
  // Latest is the added release even when a listed version sorts higher.
  index.Latest = release.Version;
  return index;
}

}  // namespace release_docs
