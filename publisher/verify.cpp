/*
 * Checks a release folder the way the updater would read it and records the outcome in a Report.
 * verifyRelease runs one Checker, which decodes the public key, starts libsodium, reads index.json
 * and picks the manifests to examine. For each one it checks the signature over the raw bytes,
 * parses the manifest, checks its safety and its self entry, and rebuilds every file by hashing
 * its chunks in order. Findings become "ok", "note" or "BAD" lines, and only BAD lines count as
 * problems.
 */
#include "verify.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "platform.h"
#include "progress.h"
#include "release_docs.h"
#include "release_files.h"
#include "release_reader.h"
#include "signing.h"
#include "text.h"

namespace verify {
namespace {

constexpr int64_t kProblemLinesShown = 50;
using PublicKey = std::array<unsigned char, 32>;

// Digests are stored and compared as lower-case hex text, so upper-case digits are rejected here
// rather than matched.
bool isDigestText(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Checker {
 public:
  // Options, report and callback are held by reference and must outlive the checker; verifyRelease
  // keeps all three alive for the one run.
  Checker(const Options& options, Report& report,
          const std::function<void(const std::string&)>& progressLine)
      : options_(options), report_(report), progressLine_(progressLine) {}

  void run() {
    auto key = signing::decodePublicKey(options_.publicKey);
    // A bad key or a libsodium failure is a single problem and ends the run, since no signature
    // could be checked.
    if (!key) return bad("--pubkey: " + key.error().message());
    if (auto sodium = signing::initSodium(); !sodium) return bad(sodium.error().message());
    publicKey_ = *key;
    const std::optional<IndexFile> index = checkIndex();
    for (const auto& name : manifestsToCheck(index)) checkManifest(name);
  }

 private:
  void ok(const std::string& line) { report_.lines.push_back("ok    " + line); }
  void note(const std::string& line) { report_.lines.push_back("note  " + line); }
  // Every call counts. The first 50 problems each add a line, the 51st adds one marker line
  // instead, and later ones add none, so 120 problems give 51 lines and a count of 120.
  void bad(const std::string& line) {
    if (++report_.problems <= kProblemLinesShown)
      report_.lines.push_back("BAD   " + line);
    else if (report_.problems == kProblemLinesShown + 1)
      report_.lines.push_back("BAD   (further problems are counted, not listed)");
  }

  std::string inRelease(const std::string& name) const { return options_.releaseDir + "/" + name; }

  std::optional<IndexFile> checkIndex() {
    const std::string path = inRelease(release_docs::kIndexName);
    // A missing index is only a note, since the updater then falls back to manifest.json.
    if (!release_files::exists(path)) {
      note("no index.json: the updater uses manifest.json");
      return std::nullopt;
    }
    auto bytes = release_files::readWholeFile(path);
    if (!bytes) {
      bad("index.json: " + bytes.error().message());
      return std::nullopt;
    }
    auto index = readIndexFile(*bytes);
    if (!index) {
      bad("index.json does not read under the updater's rules (" + index.error().message() +
          "): the updater ignores it and uses manifest.json");
      return std::nullopt;
    }
    // Missing manifests are reported one by one, yet the index is still returned so that the rest
    // can be checked.
    for (const auto& release : index->Releases) {
      if (!release_files::exists(inRelease(release.Manifest)))
        bad("index.json lists release " + text::quote(release.Version) + " with manifest " +
            text::quote(release.Manifest) + ", which is missing");
    }
    if (index->Latest.empty()) {
      note("index.json names no latest release: the updater uses manifest.json");
    } else {
      ok("index.json: latest " + text::quote(index->Latest) + ", " +
         std::to_string(index->Releases.size()) + " release(s) listed");
    }
    return *index;
  }

  std::vector<std::string> manifestsToCheck(const std::optional<IndexFile>& index) {
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    // An explicit version replaces every other choice and is not checked for existence here; a
    // missing file is reported when it is read.
    if (!options_.version.empty()) {
      add(release_docs::manifestName(options_.version));
      return names;
    }
    if (index && !index->Latest.empty()) add(release_docs::manifestName(index->Latest));
    // add keeps only the first occurrence, so with all set the latest release is not checked
    // twice.
    if (options_.all && index)
      for (const auto& release : index->Releases) add(release_docs::manifestName(release.Version));
    if (release_files::exists(inRelease(release_docs::kFallbackManifestName)))
      add(release_docs::kFallbackManifestName);
    if (names.empty())
      bad("nothing for the updater to use: no usable \"latest\" in index.json and no "
          "manifest.json");
    return names;
  }

  static std::string signatureNameFor(const std::string& manifestName) {
    // Drops the five characters of ".json", so "manifest-1.2.json" pairs with "manifest-1.2.sig".
    return manifestName.substr(0, manifestName.size() - 5) + ".sig";  // ".json" -> ".sig"
  }

  void checkManifest(const std::string& name) {
    auto bytes = release_files::readWholeFile(inRelease(name));
    if (!bytes) return bad(name + ": " + bytes.error().message());
    const std::string sigName = signatureNameFor(name);
    auto signature = release_files::readWholeFile(inRelease(sigName));
    if (!signature) return bad(sigName + ": " + signature.error().message());
    // The signature is checked over the raw file bytes before parsing, so unsigned text is never
    // interpreted.
    if (auto good = signing::verifySignatureText(*signature, *bytes, publicKey_); !good)
      return bad(name + ": " + good.error().message() + " (" + sigName + ")");
    ok(name + ": signature good");
    auto manifest = readManifest(*bytes);
    if (!manifest)
      return bad(name + ": does not read under the updater's rules: " + manifest.error().message());
    if (auto safe = checkManifestSafety(*manifest); !safe)
      return bad(name + ": the updater would refuse it: " + safe.error().message());
    ok(name + ": reads as " + text::quote(manifest->AppID) + " version " +
       text::quote(manifest->Version) + ", " + std::to_string(manifest->Files.size()) + " file(s)" +
       (manifest->Self ? ", updater build " + text::quote(manifest->Self->Version) : ""));
    checkSelf(name, *manifest);
    // The counters are taken after checkSelf, so only file and chunk problems withhold the summary
    // line, which reports the bytes read for this manifest alone.
    const int64_t problemsBefore = report_.problems;
    const int64_t bytesBefore = report_.bytesChecked;
    for (const auto& file : manifest->Files) checkFile(name, file);
    if (report_.problems == problemsBefore)
      ok(name + ": every file rebuilds from its chunks (" +
         progress::formatBytes(report_.bytesChecked - bytesBefore) + ")");
  }

  void checkSelf(const std::string& name, const Manifest& manifest) {
    if (!manifest.Self || manifest.Self->Path.empty()) return;
    const SelfInfo& self = *manifest.Self;
    const FileEntry* entry = nullptr;
    // The loop does not stop at a match, so when paths repeat, the last entry is the one compared.
    for (const auto& file : manifest.Files)
      if (file.Path == self.Path) entry = &file;
    if (entry == nullptr)
      return bad(name + ": \"self\" names " + text::quote(self.Path) + ", which no file entry has");
    if (text::toLowerAscii(self.SHA256) != entry->SHA256 || self.Size != entry->Size)
      bad(name + ": \"self\" digest or size differs from the file entry " + text::quote(self.Path));
    if (text::trimSpace(self.Version).empty()) bad(name + ": \"self\" has no version");
  }

  void checkFile(const std::string& name, const FileEntry& file) {
    const std::string where = name + ": " + text::quote(file.Path);
    if (!isDigestText(file.SHA256))
      return bad(where + ": its sha256 is not 64 lower-case hexadecimal characters");
    platform::Sha256 whole;
    int64_t size = 0;
    bool complete = true;
    for (const auto& chunk : file.Chunks) {
      // Chunks are fed to whole in manifest order, so a chunk listed out of order yields a
      // different file digest.
      if (!checkChunk(where, chunk, whole)) complete = false;
      // Sizes come from the manifest and are summed even for failed chunks; they are used only
      // when every chunk read cleanly.
      size += chunk.Size;
    }
    ++report_.filesChecked;
    // A failed chunk leaves whole incomplete, so the size and digest checks would only repeat the
    // earlier report.
    if (!complete) return;
    if (size != file.Size)
      bad(where + ": its chunks add up to " + std::to_string(size) + " bytes, not " +
          std::to_string(file.Size));
    const auto digest = whole.finish();
    if (text::hexLower(digest.data(), digest.size()) != file.SHA256)
      bad(where + ": its chunks do not rebuild the file (digest differs)");
  }

  // Reads one chunk into `whole`; false when it is missing or damaged.
  bool checkChunk(const std::string& where, const Chunk& chunk, platform::Sha256& whole) {
    // A chunk found bad is reported once, and files sharing it fail silently afterwards; good
    // chunks are reread for every file that lists them.
    if (badChunks_.contains(chunk.SHA256)) return false;
    auto problem = readChunk(chunk, whole);
    if (!problem.empty()) {
      badChunks_.insert(chunk.SHA256);
      bad(where + ": chunk " + chunk.SHA256 + " " + problem);
      return false;
    }
    ++report_.chunksChecked;
    return true;
  }

  std::string readChunk(const Chunk& chunk, platform::Sha256& whole) {
    // Returns an empty string when the chunk is good, otherwise the text of its problem. The name
    // is checked before it becomes a path.
    if (!isDigestText(chunk.SHA256)) return "is not named by 64 lower-case hexadecimal characters";
    const std::string path = release_files::chunkPath(options_.releaseDir, chunk.SHA256);
    auto file = platform::fileSystem().openRead(path);
    // Only a not-found error is called missing; other open failures pass their own message
    // through.
    if (!file)
      return file.error().hasMark(ErrorMark::notFound) ? "is missing (" + path + ")"
                                                       : file.error().message();
    platform::Sha256 piece;
    std::vector<char> buffer(1 << 20);
    int64_t size = 0;
    for (;;) {
      auto n = (*file)->read(buffer.data(), buffer.size());
      if (!n) return n.error().message();
      if (*n == 0) break;
      piece.update(buffer.data(), *n);
      whole.update(buffer.data(), *n);
      size += static_cast<int64_t>(*n);
      report_.bytesChecked += static_cast<int64_t>(*n);
      reportProgress();
    }
    const auto digest = piece.finish();
    // The digest is checked first, so a chunk whose bytes do not match reports as damaged even
    // when its length is also wrong.
    if (text::hexLower(digest.data(), digest.size()) != chunk.SHA256)
      return "is damaged: its bytes do not have its digest (" + path + ")";
    if (size != chunk.Size)
      return "has " + std::to_string(size) + " bytes, the manifest says " +
             std::to_string(chunk.Size);
    return {};
  }

  void reportProgress() {
    if (!progressLine_) return;
    const auto now = progress::Reporter::Clock::now();
    // Progress lines come at most once a second; lastProgress_ starts at construction, so the
    // first line needs a full second of reading.
    if (now - lastProgress_ < std::chrono::seconds(1)) return;
    lastProgress_ = now;
    progressLine_("checked " + std::to_string(report_.chunksChecked) + " chunks, " +
                  progress::formatBytes(report_.bytesChecked));
  }

  const Options& options_;
  Report& report_;
  const std::function<void(const std::string&)>& progressLine_;
  PublicKey publicKey_{};
  std::set<std::string> badChunks_;
  progress::Reporter::Clock::time_point lastProgress_ = progress::Reporter::Clock::now();
};

}  // namespace

Report verifyRelease(const Options& options,
                     const std::function<void(const std::string&)>& progressLine) {
  Report report;
  Checker(options, report, progressLine).run();
  return report;
}

std::string reportText(const Options& options, const Report& report) {
  std::string out = "Checking release folder " + options.releaseDir + "\n";
  for (const auto& line : report.lines) out += "  " + line + "\n";
  out += "Checked " + std::to_string(report.filesChecked) + " file entries, " +
         std::to_string(report.chunksChecked) + " chunk reads, " +
         progress::formatBytes(report.bytesChecked) + "\n";
  if (report.problems == 0) return out + "Result: OK\n";
  return out + "Result: FAILED (" + std::to_string(report.problems) + " problem" +
         (report.problems == 1 ? "" : "s") + ")\n";
}

}  // namespace verify
