// Small fixtures for the unit tests: a scratch folder, a recorded sleep, and a file system
// that fails chosen calls the way another operating system would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "settings.h"

namespace unit {

namespace fs = std::filesystem;

// Creates a fresh, uniquely named folder under the system temp directory for one object's lifetime
// and deletes it with all its contents on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "zorv-unit-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern lives in a writable
    // std::string.
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Owner permissions are added back first because a test may leave a read-only folder whose
    // entries remove_all could not delete otherwise. Errors are ignored so the destructor never
    // throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Joins a name onto the folder and returns text, e.g. dir / "a/b.txt" gives the scratch path
  // followed by /a/b.txt.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  // Missing parent folders are created first so a test can write a nested path in one call; trunc
  // replaces earlier content.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records every wait instead of sleeping.
class RecordedSleep {
 public:
  RecordedSleep() {
    // The hook is a single global setting, so two live instances replace each other, and the first
    // destructor to run clears it for both.
    waits::setSleepFunction([this](std::chrono::milliseconds d) { waits_.push_back(d.count()); });
  }
  ~RecordedSleep() { waits::setSleepFunction({}); }
  const std::vector<long long>& waits() const { return waits_; }
  // Sums the recorded milliseconds, e.g. waits of 100, 200 and 400 give 700.
  long long total() const {
    long long sum = 0;
    for (long long w : waits_) sum += w;
    return sum;
  }

 private:
  std::vector<long long> waits_;
};

// Delegates to the real file system unless `fault` returns an error for the call.
class FaultyFileSystem : public platform::FileSystem {
 public:
  using Fault = std::function<std::optional<Error>(const std::string& op, const std::string& path)>;

  // Installs itself as the process-wide file system and clears that setting in the destructor, so
  // it must outlive every platform call the test makes.
  explicit FaultyFileSystem(Fault fault) : fault_(std::move(fault)) {
    platform::setFileSystem(this);
  }
  ~FaultyFileSystem() override { platform::setFileSystem(nullptr); }

  // Counts recorded calls by operation name, successful ones included, e.g. two stats and one
  // rename give calls("stat") == 2.
  int calls(const std::string& op) const {
    int n = 0;
    for (const auto& c : calls_) n += c == op;
    return n;
  }

  Result<platform::FileStatus> stat(const std::string& p) override {
    if (auto e = check("stat", p)) return fail(*e);
    return real().stat(p);
  }
  Status chmod(const std::string& p, uint32_t mode) override {
    if (auto e = check("chmod", p)) return fail(*e);
    return real().chmod(p, mode);
  }
  Status remove(const std::string& p) override {
    if (auto e = check("remove", p)) return fail(*e);
    return real().remove(p);
  }
  // Only the source path is offered to the fault function.
  Status rename(const std::string& from, const std::string& to) override {
    if (auto e = check("rename", from)) return fail(*e);
    return real().rename(from, to);
  }
  Result<platform::FilePtr> openRead(const std::string& p) override {
    if (auto e = check("openRead", p)) return fail(*e);
    return real().openRead(p);
  }
  Result<platform::FilePtr> createTruncate(const std::string& p, uint32_t mode) override {
    if (auto e = check("createTruncate", p)) return fail(*e);
    return real().createTruncate(p, mode);
  }
  Result<platform::FilePtr> openAppend(const std::string& p, uint32_t mode) override {
    if (auto e = check("openAppend", p)) return fail(*e);
    return real().openAppend(p, mode);
  }
  Status makeDirectory(const std::string& p, uint32_t mode) override {
    if (auto e = check("makeDirectory", p)) return fail(*e);
    return real().makeDirectory(p, mode);
  }
  // These three operations pass straight through: they are neither recorded nor faulted.
  Status touch(const std::string& p) override { return real().touch(p); }
  Result<std::string> workingDirectory() override { return real().workingDirectory(); }
  Result<std::string> absolutePath(const std::string& p) override { return real().absolutePath(p); }

 private:
  static platform::FileSystem& real() { return platform::realFileSystem(); }
  std::optional<Error> check(const std::string& op, const std::string& path) {
    // The call is recorded before the fault is consulted, so failed calls count as well.
    calls_.push_back(op);
    return fault_(op, path);
  }
  Fault fault_;
  std::vector<std::string> calls_;
};

// Error texts of the conditions that Windows reports and POSIX cannot produce.
inline Error sharingViolation(const std::string& path) {
  // Each text follows the shape "operation path: message" that the code under test sees from the
  // Windows layer.
  return Error("open " + path +
               ": The process cannot access the file because it is being used by another process.");
}
inline Error accessDenied(const std::string& path) {
  return Error("rename " + path + ": Access is denied.");
}
inline Error differentDrive(const std::string& path) {
  return Error("rename " + path + ": The system cannot move the file to a different disk drive.");
}

// Points the cache and staging folders into a scratch folder for one test.
class ScratchWorkingDirectories {
 public:
  // Rewrites the global settings paths to point inside the scratch folder and creates the cache
  // and staging folders. Nothing restores the settings afterwards, so each test must set them
  // anew.
  ScratchWorkingDirectories() {
    settings::tempRoot = dir_ / "zorv-updater";
    settings::cacheDir = dir_ / "zorv-updater/cache/chunks";
    settings::stageDir = dir_ / "zorv-updater/staging";
    fs::create_directories(settings::cacheDir);
    fs::create_directories(settings::stageDir);
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
};

// Runs the test body with the working directory set to a folder.
class WorkingDirectory {
 public:
  // The old directory is saved before switching and restored in the destructor. The change is
  // process-wide while the object lives.
  explicit WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace unit
