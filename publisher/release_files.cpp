/*
 * Writes files into a release folder through a temporary sibling that is synced, closed and then
 * renamed over the target, and stores content-addressed chunks through ChunkWriter. ChunkWriter
 * guards a set of claimed digests with a mutex, so across threads only one store call handles a
 * given digest. That call skips the disk when a file of the right size is already there.
 */
#include "release_files.h"

#include <filesystem>
#include <system_error>

#include "platform.h"

namespace release_files {
namespace {

std::string directoryOf(const std::string& path) {
  // A path without a slash lies in the current folder, hence ".".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string temporaryPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // E.g. "rel/index.json" becomes "rel/.index.json.tmp"; staying in the same folder keeps the
  // rename on one file system.
  return dir + "." + name + ".tmp";
}

Status writeAtomically(const std::string& path, std::span<const unsigned char> bytes) {
  auto& fs = platform::fileSystem();
  const std::string temporary = temporaryPath(path);
  auto file = fs.createTruncate(temporary, 0644);
  if (!file) return fail(file.error());
  auto written = (*file)->write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (written) written = (*file)->sync();
  if (written) written = (*file)->close();
  if (written) written = fs.rename(temporary, path);
  // Each step runs only if the previous one succeeded; the first failure's error is returned and
  // the temporary file is removed.
  if (!written) {
    (void)(*file)->close();
    (void)fs.remove(temporary);
    return fail(written.error());
  }
  return {};
}

Status writeAtomically(const std::string& path, std::string_view text) {
  return writeAtomically(
      path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

Status makeDirectories(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw, and a folder that already exists is not an error.
  std::filesystem::create_directories(path, error);
  if (error) return fail("mkdir " + path + ": " + error.message());
  return {};
}

bool exists(const std::string& path) { return platform::fileSystem().stat(path).has_value(); }

Result<std::string> readWholeFile(const std::string& path) {
  auto file = platform::fileSystem().openRead(path);
  if (!file) return fail(file.error());
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    auto n = (*file)->read(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return content;
    content.append(buffer, *n);
  }
}

std::string chunkPath(const std::string& releaseDir, const std::string& digest) {
  // E.g. a digest starting "ab" goes to "<releaseDir>/chunks/ab/<digest>".
  return releaseDir + "/chunks/" + digest.substr(0, 2) + "/" + digest;
}

bool ChunkWriter::claim(const std::string& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_.insert(digest).second;
}

Result<bool> ChunkWriter::store(const std::string& digest, std::span<const unsigned char> bytes) {
  // A digest this writer has already claimed returns false at once, without looking at the disk.
  if (!claim(digest)) return false;
  const std::string path = chunkPath(releaseDir_, digest);
  auto status = platform::fileSystem().stat(path);
  // Only the size is compared here, not the content.
  if (status && status->size == static_cast<int64_t>(bytes.size())) return false;
  if (auto made = makeDirectories(directoryOf(path)); !made) return fail(made.error());
  if (auto written = writeAtomically(path, bytes); !written) return fail(written.error());
  return true;
}

}  // namespace release_files
