// The only interface that knows the operating system. platform_posix.cpp and
// platform_windows.cpp implement it; CMake compiles one of them. Paths and texts are UTF-8;
// the Windows side converts to UTF-16 at its boundary.
//
// File-system errors read "<operation> <path>: <system message>". The system message is
// strerror's on POSIX and FormatMessageW's (US English first) on Windows, so the phrases that
// the classifiers look for ("permission denied", "access is denied", "cannot access the file",
// "cross-device link", "different disk drive") appear for those conditions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace platform {

// '\\' on Windows, '/' elsewhere.
char pathSeparator();
// Whether `path` is absolute in the platform's sense (a drive or UNC path on Windows).
bool isAbsolutePath(const std::string& path);

// ---- Files ---------------------------------------------------------------------------------

// An open file. Closing twice is harmless; the destructor closes a file still open.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `size` bytes; 0 means the end of the file.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  // Writes every byte or fails.
  virtual Status write(const char* data, size_t size) = 0;
  // Flushes the file's data to the disk.
  virtual Status sync() = 0;
  virtual Status close() = 0;
};
using FilePtr = std::unique_ptr<File>;

struct FileStatus {
  uint32_t mode = 0;  // permission bits; 0200 is absent exactly when the file is read-only
  bool isDirectory = false;
  int64_t size = 0;
};

// Every file-system call the program makes. Tests wrap the real one to inject failures that
// the host cannot produce (sharing violations on POSIX, for example).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<FileStatus> stat(const std::string& path) = 0;
  virtual Status chmod(const std::string& path, uint32_t mode) = 0;
  virtual Status remove(const std::string& path) = 0;
  // Replaces `to` in one step; never copies across volumes.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Opened for reading with sharing that lets other readers, writers and deleters in.
  virtual Result<FilePtr> openRead(const std::string& path) = 0;
  // Read and write; created with `mode` if missing, truncated if present.
  virtual Result<FilePtr> createTruncate(const std::string& path, uint32_t mode) = 0;
  // Write only, appending; created with `mode` if missing.
  virtual Result<FilePtr> openAppend(const std::string& path, uint32_t mode) = 0;
  // Creates one directory.
  virtual Status makeDirectory(const std::string& path, uint32_t mode) = 0;
  // Sets access and modification times to now.
  virtual Status touch(const std::string& path) = 0;
  virtual Result<std::string> workingDirectory() = 0;
  virtual Result<std::string> absolutePath(const std::string& path) = 0;
};

FileSystem& fileSystem();
FileSystem& realFileSystem();
// Installs a replacement (tests); nullptr restores the real one. Not thread-safe: call it
// while no other thread uses the file system.
void setFileSystem(FileSystem* replacement);

// ---- Process and environment ----------------------------------------------------------------

// The system's temporary directory ($TMPDIR, else /tmp; GetTempPathW on Windows).
std::string tempDirectory();
// The path of the running executable.
Result<std::string> executablePath();
// An environment variable, or nullopt-like empty pair when unset.
std::pair<bool, std::string> environmentVariable(const std::string& name);
// Command-line arguments as UTF-8 (on Windows from the wide command line).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Starts `argv` without waiting, with the null device as its standard streams, the current
// environment plus `extraEnvironment`, detached from this process.
Status startDetached(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& extraEnvironment);
// The standard Windows command-line quoting of argv (used on every platform for tests).
std::string quoteWindowsCommandLine(const std::vector<std::string>& argv);

uint64_t processId();
[[noreturn]] void exitProcess(int code);

// ---- Console --------------------------------------------------------------------------------

// Writes UTF-8 text to standard output as is (Unicode characters when it is a console window).
void writeStandardOutput(const std::string& utf8);
// One character from standard input, or -1 at the end of input or on an error.
int readStandardInputChar();

// ---- Time, faults ---------------------------------------------------------------------------

struct LocalTime {
  int year, month, day, hour, minute, second;
  int offsetSeconds;  // east of UTC
};
LocalTime localTimeNow();
void sleepFor(std::chrono::milliseconds duration);
// The calling thread's stack as text, innermost frame first.
std::string stackTrace();

// ---- Hashing --------------------------------------------------------------------------------

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  std::array<unsigned char, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Desktop integration (Windows; POSIX stand-ins do nothing) -------------------------------

// MessageBoxW from user32.dll, looked up on every call; a null text pointer is passed as null.
void messageBoxW(const std::string* title, const std::string* text, uint32_t flags);

// An open registry key under HKEY_CURRENT_USER.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The value's text when it is REG_SZ or REG_EXPAND_SZ (unexpanded); any other outcome fails.
  virtual Result<std::string> readText(const std::string& name) = 0;
  // Writes REG_SZ.
  virtual Status writeText(const std::string& name, const std::string& value) = 0;
};
// RegCreateKeyExW with KEY_QUERY_VALUE | KEY_SET_VALUE; fails on POSIX.
Result<std::unique_ptr<RegistryKey>> openCurrentUserKey(const std::string& keyPath);

// ---- Self swap ------------------------------------------------------------------------------

struct SwapRequest {
  std::string exePath;     // the running executable, absolute
  std::string newExe;      // the verified new build
  std::string workDir;     // the install root
  std::string scriptPath;  // where the script goes (stage directory + swapScriptName())
};
// "self_swap.bat" on Windows, "self_swap.sh" elsewhere.
std::string swapScriptName();
// Writes the swap script (permission bits 0644) and starts it detached.
Status writeAndStartSwap(const SwapRequest& request);

}  // namespace platform
