// Writing into a release folder so that a reader never sees half a file: every file is
// written under a temporary name in its own folder, flushed to disk, closed and then renamed
// onto its final name in one step.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace release_files {

// The temporary name used while `path` is written: ".<name>.tmp" beside it.
std::string temporaryPath(const std::string& path);
// Writes `bytes` to `path` as described above (permission bits 0644).
Status writeAtomically(const std::string& path, std::span<const unsigned char> bytes);
Status writeAtomically(const std::string& path, std::string_view text);
// Creates `path` and its missing parents.
Status makeDirectories(const std::string& path);
bool exists(const std::string& path);
Result<std::string> readWholeFile(const std::string& path);

// "chunks/<first two hex>/<digest>" below the release folder.
std::string chunkPath(const std::string& releaseDir, const std::string& digest);

// The chunk folder of one release folder. A chunk is written once: a later publish that meets
// a chunk already there leaves it alone (one whose size is wrong is damaged and is rewritten).
// Safe to call from several threads at once.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::string releaseDir) : releaseDir_(std::move(releaseDir)) {}
  // Stores the chunk unless it is present or another call is storing it; returns whether
  // this call wrote it.
  Result<bool> store(const std::string& digest, std::span<const unsigned char> bytes);

 private:
  bool claim(const std::string& digest);

  std::string releaseDir_;
  std::mutex mutex_;
  std::set<std::string> claimed_;  // on disk or being written, so repeats cost nothing
};

}  // namespace release_files
