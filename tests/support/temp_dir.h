// Temporary folders and small file helpers for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with everything in it when
// the object goes (kept when the environment sets ZORV_KEEP_TEST_FILES=1, for a post-mortem).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zorv-test");
  // The same under `parent` instead of the system's temporary directory.
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A folder in memory (/dev/shm) when there is one, else the system's temporary directory: for
// tests that make thousands of small files, which a disk creates and removes slowly.
std::filesystem::path memoryBackedTempParent();

// Writes `bytes` to `path`, creating missing parent folders; throws on failure.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The whole file; throws when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Paths of the regular files below `dir`, relative to it with "/" separators, sorted; empty
// when `dir` does not exist.
std::vector<std::string> listFiles(const std::filesystem::path& dir);
// The lines of a text without their line ends; a last line without one is kept.
std::vector<std::string> splitLines(const std::string& text);
// SHA-256 of `bytes` as 64 lowercase hex characters (libsodium: independent of the client).
std::string sha256Hex(std::string_view bytes);

}  // namespace testsupport
