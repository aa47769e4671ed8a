/*
 * Turns a game folder into a signed release. publishRelease first runs the checks that cost
 * nothing on disk, then lists the game files together with an optional updater build under
 * "_self/". Each file is read once and cut into chunks, which go to a worker pipeline that stores
 * the new ones. After the pipeline finishes, each file's entry is completed from its chunk
 * results, and a shared Tally counts chunks for the summary. The manifest is then serialised, read
 * back under the updater's rules, signed, and written together with its signature and the updated
 * index.
 */
#include "publish.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>

#include "chunk_pipeline.h"
#include "game_tree.h"
#include "platform.h"
#include "progress.h"
#include "release_docs.h"
#include "release_files.h"
#include "release_reader.h"
#include "signing.h"
#include "text.h"

namespace publish {
namespace {

namespace fs = std::filesystem;
using game_tree::SourceFile;

// Chunk writes end in a flush that mostly waits on the disk: more workers than cores.
constexpr int kChunkWorkers = 4;
// The upper bound on bytes waiting in the pipeline's queue. publishFiles raises it to twice the
// largest chunk size when that is larger: the default 4M keeps 64 MiB, while a max of 48M would
// give 96 MiB.
constexpr size_t kQueuedBytes = 64 * 1024 * 1024;

// Counts across all files of one publish. distinct holds chunk digests, so its size counts a chunk
// once no matter how many files or positions share it.
struct Tally {
  int64_t chunkRefs = 0;
  int64_t newChunks = 0;
  int64_t newBytes = 0;
  std::set<std::string> distinct;
};

std::string hex(const std::array<unsigned char, 32>& digest) {
  return text::hexLower(digest.data(), digest.size());
}

// Runs before the key is loaded or any file is touched. --self and --self-version must come
// together, and the version must contain more than spaces. --created-at is checked only when
// given. The chunk sizes are checked last.
Status validateOptions(const Options& options) {
  if (options.keyFile.empty()) return fail("publish needs --key FILE");
  if (auto valid = release_docs::validateVersionLabel(options.version); !valid)
    return fail("--version: " + valid.error().message());
  if (options.selfPath.empty() != options.selfVersion.empty())
    return fail("--self and --self-version go together: give both or neither");
  if (!options.selfPath.empty() && text::trimSpace(options.selfVersion).empty())
    return fail("--self-version must not be blank");
  if (!options.createdAt.empty() && !isRfc3339(options.createdAt))
    return fail("--created-at " + text::quote(options.createdAt) +
                " is not an RFC 3339 time such as 2024-05-01T12:00:00Z");
  return chunking::validateSizes(options.sizes);
}

// weakly_canonical resolves the parts that exist and keeps a missing tail, which matters because
// the release folder may not exist yet. If it fails, lexical normalisation still gives a path that
// can be compared.
fs::path normalPath(const std::string& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(fs::absolute(path), error);
  return error ? fs::absolute(path).lexically_normal() : canonical;
}

// The folder's own name, also for "game/" and ".".
std::string folderName(const std::string& path) {
  // A trailing separator can leave an empty last component, so the code steps up to the parent
  // once.
  fs::path normal = normalPath(path);
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().string();
}

Status checkReleaseOutsideGame(const Options& options) {
  const std::string game = normalPath(options.gameDir).string();
  const std::string release = normalPath(options.releaseDir).string();
  // Adding "/" stops a sibling such as "/x/game2" from counting as inside "/x/game".
  if (release == game || release.starts_with(game + "/"))
    return fail("the release folder " + options.releaseDir + " is inside the game folder " +
                options.gameDir + "; it would publish itself. Put it elsewhere.");
  return {};
}

// The updater build's name must meet the same component rules as game files, and it is listed as
// "_self/<name>". Its modification time is converted from the file clock to Unix seconds so it can
// take part in the created-at default.
Result<SourceFile> selfSourceFile(const Options& options) {
  const std::string name = fs::path(options.selfPath).filename().string();
  if (auto problem = game_tree::componentProblem(name); !problem.empty())
    return fail("--self " + options.selfPath + ": " + problem);
  std::error_code error;
  if (!fs::is_regular_file(options.selfPath, error))
    return fail("--self " + options.selfPath + ": " +
                (error ? error.message() : "not a regular file"));
  const auto size = fs::file_size(options.selfPath, error);
  const auto stamp = fs::last_write_time(options.selfPath, error);
  if (error) return fail("--self " + options.selfPath + ": " + error.message());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(stamp).time_since_epoch());
  return SourceFile{"_self/" + name, options.selfPath, static_cast<int64_t>(size), seconds.count()};
}

// An empty game folder is an error. The self file is added after listing and the list is sorted
// again, so every path stays in manifest-path byte order. Since the listing refuses a top folder
// "_self", the added path cannot collide with a game file.
Result<std::vector<SourceFile>> releaseFiles(const Options& options) {
  auto files = game_tree::listGameFiles(options.gameDir);
  if (!files) return fail(files.error());
  if (files->empty())
    return fail("game folder " + options.gameDir + " holds no files; there is nothing to publish");
  if (!options.selfPath.empty()) {
    auto self = selfSourceFile(options);
    if (!self) return fail(self.error());
    files->push_back(*self);
    std::sort(files->begin(), files->end(), [](const SourceFile& a, const SourceFile& b) {
      return a.manifestPath < b.manifestPath;
    });
  }
  return files;
}

// The order of precedence is --created-at, then SOURCE_DATE_EPOCH, then the newest file time. A
// set but empty or non-digit SOURCE_DATE_EPOCH is an error, not a fallback. The limit of 18 digits
// keeps std::stoll from overflowing int64.
Result<std::string> resolveCreatedAt(const Options& options, const std::vector<SourceFile>& files) {
  if (!options.createdAt.empty()) return options.createdAt;
  auto [isSet, epoch] = platform::environmentVariable("SOURCE_DATE_EPOCH");
  if (isSet) {
    if (epoch.empty() || epoch.size() > 18 ||
        !std::all_of(epoch.begin(), epoch.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("SOURCE_DATE_EPOCH " + text::quote(epoch) +
                  " is not a whole number of seconds since 1970");
    return utcTimestamp(std::stoll(epoch));
  }
  // newest starts at 0, so a folder whose files all predate 1970 gets the Unix epoch.
  int64_t newest = 0;
  for (const auto& file : files) newest = std::max(newest, file.modifiedSeconds);
  return utcTimestamp(newest);
}

// A missing index gives an empty IndexFile, as for a first release. An unreadable index stops the
// publish instead of being replaced, which would drop the earlier releases it lists.
Result<IndexFile> loadExistingIndex(const std::string& releaseDir) {
  const std::string path = releaseDir + "/" + release_docs::kIndexName;
  if (!release_files::exists(path)) return IndexFile{};
  auto text = release_files::readWholeFile(path);
  if (!text) return fail(text.error());
  auto index = readIndexFile(*text);
  if (!index)
    return fail(path + " cannot be read (" + index.error().message() +
                "); repair it or move it away, then publish again");
  return index;
}

// A file read and cut, whose chunks are still being hashed and stored.
struct PendingFile {
  // Holds Path, Size and the whole-file SHA256; Chunks are added later by completeEntry.
  FileEntry entry;  // everything but the chunks
  // One ticket per chunk, in file order; each ticket is looked up in the pipeline only after
  // finish.
  std::vector<size_t> tickets;
};

// Reads one file once: its whole digest here, its chunks handed to the pipeline.
Result<PendingFile> readAndCut(const SourceFile& source, const chunking::ChunkSizes& sizes,
                               chunk_pipeline::ChunkPipeline& pipeline,
                               const std::function<void(int64_t)>& onBytes) {
  // ChunkStream yields chunks until an empty one marks the end. Because each chunk is hashed as it
  // passes, the whole-file digest comes from the single read.
  auto file = platform::fileSystem().openRead(source.localPath);
  if (!file) return fail(file.error());
  chunking::ChunkStream stream(**file, sizes);
  platform::Sha256 whole;
  PendingFile pending;
  pending.entry.Path = source.manifestPath;
  for (;;) {
    auto chunk = stream.next();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    whole.update(chunk->data(), chunk->size());
    auto ticket = pipeline.submit(*chunk);
    if (!ticket) return fail(ticket.error());
    pending.tickets.push_back(*ticket);
    pending.entry.Size += static_cast<int64_t>(chunk->size());
    onBytes(static_cast<int64_t>(chunk->size()));
  }
  // The size read is compared with the size recorded when the folder was listed; a file that grew
  // or shrank in between fails the publish.
  if (pending.entry.Size != source.size)
    return fail(source.localPath + " changed while it was being published (" +
                std::to_string(source.size) + " bytes when listed, " +
                std::to_string(pending.entry.Size) + " when read); publish again once it is quiet");
  pending.entry.SHA256 = hex(whole.finish());
  return pending;
}

// The file's entry with its chunks, once the pipeline has finished.
FileEntry completeEntry(PendingFile pending, const chunk_pipeline::ChunkPipeline& pipeline,
                        Tally& tally) {
  // Results are read in ticket order, so Chunks keeps the order of the file's bytes.
  for (size_t ticket : pending.tickets) {
    const auto& chunk = pipeline.result(ticket);
    pending.entry.Chunks.push_back(Chunk{chunk.digest, chunk.size});
    ++tally.chunkRefs;
    tally.distinct.insert(chunk.digest);
    if (chunk.isNew) {
      ++tally.newChunks;
      tally.newBytes += chunk.size;
    }
  }
  return std::move(pending.entry);
}

// Cuts every file and stores its chunks; the entries in the order of `files`.
Result<std::vector<FileEntry>> publishFiles(const std::vector<SourceFile>& files,
                                            const Options& options, progress::Reporter& reporter,
                                            Tally& tally) {
  // One writer and one pipeline serve every file. All files are cut before finish, so their
  // tickets stay pending until then. filesDone grows only after a file's last chunk has been
  // handed over.
  release_files::ChunkWriter writer(options.releaseDir);
  chunk_pipeline::ChunkPipeline pipeline(writer, kChunkWorkers,
                                         std::max(kQueuedBytes, 2 * options.sizes.max));
  std::vector<PendingFile> pending;
  int64_t filesDone = 0, bytesDone = 0;
  for (const auto& source : files) {
    auto cut = readAndCut(source, options.sizes, pipeline, [&](int64_t bytes) {
      bytesDone += bytes;
      reporter.update(filesDone, bytesDone);
    });
    if (!cut) return fail(cut.error());
    pending.push_back(std::move(*cut));
    reporter.update(++filesDone, bytesDone);
  }
  // finish waits for every submitted chunk. A failed store fails the publish before any entry is
  // built or any document is written.
  if (auto finished = pipeline.finish(); !finished) return fail(finished.error());
  std::vector<FileEntry> entries;
  for (auto& file : pending) entries.push_back(completeEntry(std::move(file), pipeline, tally));
  return entries;
}

// The manifest must read back under the updater's own rules before anything is signed.
Status checkReadsBack(const std::string& manifestText) {
  // A manifest that fails here is reported as an internal error, and the check runs before
  // signing, so no signature is ever made for it.
  auto manifest = readManifest(manifestText);
  if (!manifest)
    return fail("internal error: the manifest does not read back: " + manifest.error().message());
  if (auto safe = checkManifestSafety(*manifest); !safe)
    return fail("internal error: the manifest is refused by the updater: " +
                safe.error().message());
  return {};
}

// Looks up the self file's entry by its manifest path to take the digest and size computed during
// the read. Without --self, or if no entry matches, there is no self info.
std::optional<SelfInfo> selfInfo(const Options& options, const std::vector<FileEntry>& files) {
  if (options.selfPath.empty()) return std::nullopt;
  const std::string path = "_self/" + fs::path(options.selfPath).filename().string();
  for (const auto& file : files) {
    if (file.Path == path)
      return SelfInfo{text::trimSpace(options.selfVersion), path, file.SHA256, file.Size};
  }
  return std::nullopt;
}

// Signature before manifest, manifests before the index: a reader that finds a name finds
// what it needs next, and the index moves to the new release last.
Status writeDocuments(const Options& options, const std::string& manifestText,
                      const std::string& signatureText, const IndexFile& index) {
  // The list holds pointers to the texts; the fallback names reuse the same manifest and signature
  // text. Each file is replaced atomically on its own.
  const std::string& dir = options.releaseDir;
  std::vector<std::pair<std::string, const std::string*>> writes = {
      {release_docs::signatureName(options.version), &signatureText},
      {release_docs::manifestName(options.version), &manifestText}};
  if (options.fallback) {
    writes.emplace_back(release_docs::kFallbackSignatureName, &signatureText);
    writes.emplace_back(release_docs::kFallbackManifestName, &manifestText);
  }
  // indexText is a local variable that must live until the loop below, because writes keeps a
  // pointer to it.
  const std::string indexText = release_docs::indexText(index);
  writes.emplace_back(release_docs::kIndexName, &indexText);
  for (const auto& [name, content] : writes) {
    if (auto written = release_files::writeAtomically(dir + "/" + name, *content); !written)
      return fail(written.error());
  }
  return {};
}

// The running updater cannot replace its own file as an ordinary game file, so a copy of it
// among the game's files breaks every update that brings a new build.
std::vector<std::string> selfCopyWarnings(const Options& options,
                                          const std::vector<SourceFile>& files) {
  // File names are compared after case folding, so "Tools/Updater.EXE" matches a --self of
  // "updater.exe". Files under the reserved self folder are skipped, because they include the
  // shipped build itself.
  std::vector<std::string> warnings;
  if (options.selfPath.empty()) return warnings;
  const std::string name = text::foldCase(fs::path(options.selfPath).filename().string());
  for (const auto& file : files) {
    if (game_tree::isReservedSelfPath(file.manifestPath)) continue;
    if (text::foldCase(fs::path(file.manifestPath).filename().string()) == name)
      warnings.push_back(
          "the game folder also holds " + text::quote(file.manifestPath) +
          ", a file named like the updater build; if players run the updater from "
          "there it cannot replace itself as a game file. Ship it with --self only.");
  }
  return warnings;
}

// A version is published once its manifest exists.
Status checkVersionIsFree(const Options& options) {
  // Only the versioned manifest counts as published; other leftovers under the version do not
  // block it. --force skips the check.
  const std::string path = options.releaseDir + "/" + release_docs::manifestName(options.version);
  if (options.force || !release_files::exists(path)) return {};
  return fail("version " + options.version + " is already published (" + path +
              "); use --force to publish it again");
}

// The manifest text is serialised once; the same bytes are read back, signed and written, so the
// signature covers exactly the file on disk. The index gains this version, its manifest name and
// its created-at time.
Status signAndWrite(const Options& options, const Manifest& manifest, const signing::SecretKey& key,
                    IndexFile index) {
  const std::string manifestText = release_docs::manifestText(manifest);
  if (auto readable = checkReadsBack(manifestText); !readable) return fail(readable.error());
  const std::string signatureText = release_docs::signatureFileText(key.signBase64(manifestText));
  const IndexFile newIndex = release_docs::withRelease(
      std::move(index), ReleaseItem{options.version, release_docs::manifestName(options.version),
                                    manifest.CreatedAt});
  return writeDocuments(options, manifestText, signatureText, newIndex);
}

// The sum of the sizes from the listing; readAndCut makes sure the bytes actually read match each
// of these.
int64_t totalSize(const std::vector<SourceFile>& files) {
  int64_t total = 0;
  for (const auto& file : files) total += file.size;
  return total;
}

}  // namespace

// Splits the time into whole days and the time of day: 90061 seconds gives one day and a clock of
// 01:01:01. Using floor keeps the time of day positive for times before 1970.
std::string utcTimestamp(int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds{unixSeconds}};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

bool isRfc3339(const std::string& text) {
  // Compiled once because it is static. Each field is checked against its own range: month 01–12,
  // day 01–31, hour 00–23, second up to 60, a fraction of any length, and an offset of Z or
  // ±hh:mm. Lowercase "t" or "z" does not match.
  static const std::regex pattern(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))"    // date
      R"(T([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?)"  // time, leap second allowed
      R"((Z|[+-]([01]\d|2[0-3]):[0-5]\d))");              // offset
  return std::regex_match(text, pattern);
}

// Checks, key loading and file listing come first. makeDirectories is the first change on disk,
// and documents are written only after every chunk is stored.
Result<Summary> publishRelease(const Options& options,
                               const std::function<void(const std::string&)>& progressLine) {
  if (auto valid = validateOptions(options); !valid) return fail(valid.error());
  if (auto sodium = signing::initSodium(); !sodium) return fail(sodium.error());
  auto key = signing::loadKeyFile(options.keyFile);
  if (!key) return fail(key.error());
  if (auto outside = checkReleaseOutsideGame(options); !outside) return fail(outside.error());
  auto files = releaseFiles(options);
  if (!files) return fail(files.error());

  // This check runs before makeDirectories, so refusing an already published version leaves the
  // release folder untouched.
  if (auto free = checkVersionIsFree(options); !free) return fail(free.error());
  if (auto made = release_files::makeDirectories(options.releaseDir); !made)
    return fail(made.error());
  auto index = loadExistingIndex(options.releaseDir);
  if (!index) return fail(index.error());
  auto createdAt = resolveCreatedAt(options, *files);
  if (!createdAt) return fail(createdAt.error());

  Manifest manifest;
  manifest.AppID = options.appId.empty() ? folderName(options.gameDir) : options.appId;
  manifest.Version = options.version;
  manifest.CreatedAt = *createdAt;

  Summary summary{options.version, manifest.AppID, options.releaseDir};
  summary.files = static_cast<int64_t>(files->size());
  summary.totalBytes = totalSize(*files);
  summary.fallback = options.fallback;
  // Warnings come from the source list alone and never stop the publish.
  summary.warnings = selfCopyWarnings(options, *files);
  progress::Reporter reporter(summary.files, summary.totalBytes, progressLine);
  Tally tally;
  auto entries = publishFiles(*files, options, reporter, tally);
  if (!entries) return fail(entries.error());
  manifest.Files = std::move(*entries);
  // This must come after the entries, because the self file's digest and size are known only after
  // it has been read.
  manifest.Self = selfInfo(options, manifest.Files);

  if (auto written = signAndWrite(options, manifest, *key, std::move(*index)); !written)
    return fail(written.error());

  // The chunk counts are filled in only after the documents are written, so a returned Summary
  // always describes a written release.
  summary.chunkRefs = tally.chunkRefs;
  summary.distinctChunks = static_cast<int64_t>(tally.distinct.size());
  summary.newChunks = tally.newChunks;
  summary.newBytes = tally.newBytes;
  return summary;
}

// Shows new bytes as a share of the total: 30 MiB new of 400 MiB prints "7.5%". A zero total shows
// 0.0% instead of dividing by zero.
std::string summaryText(const Summary& s) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%",
                s.totalBytes > 0
                    ? 100.0 * static_cast<double>(s.newBytes) / static_cast<double>(s.totalBytes)
                    : 0.0);
  std::string out = "Published " + s.appId + " version " + s.version + " to " + s.releaseDir + "\n";
  out +=
      "  files:  " + std::to_string(s.files) + " (" + progress::formatBytes(s.totalBytes) + ")\n";
  out += "  chunks: " + std::to_string(s.chunkRefs) + " (" + std::to_string(s.distinctChunks) +
         " distinct), " + std::to_string(s.newChunks) + " new\n";
  out += "  bytes:  " + progress::formatBytes(s.newBytes) + " new of " +
         progress::formatBytes(s.totalBytes) + " total (" + share + ")\n";
  // Lists the names that writeDocuments wrote, with the fallback pair only when --fallback was
  // given.
  out += "  wrote:  " + release_docs::manifestName(s.version) + ", " +
         release_docs::signatureName(s.version) +
         (s.fallback ? ", manifest.json, manifest.sig" : "") + ", index.json (latest " + s.version +
         ")\n";
  return out;
}

}  // namespace publish
