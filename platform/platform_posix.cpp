// POSIX side of the platform layer.
#include <execinfo.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform.h"
#include "swap_script.h"

// The process environment, copied by startDetached before the extra variables are added.
extern char** environ;

namespace platform {
namespace {

Error systemError(const std::string& operation, const std::string& path, int code) {
  // ENOENT and ENOTDIR both get notFound, so a missing parent folder reads like a missing file to
  // callers.
  ErrorMark mark = (code == ENOENT || code == ENOTDIR) ? ErrorMark::notFound : ErrorMark::none;
  return Error(operation + " " + path + ": " + std::strerror(code), mark);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Close errors are dropped here; callers that need them call close first, as writeAndStartSwap
  // does.
  ~PosixFile() override { (void)close(); }

  Result<size_t> read(char* buffer, size_t size) override {
    // Retries only on EINTR; a short count is a normal result, and 0 means end of file.
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(systemError("read", path_, errno));
    }
  }

  Status write(const char* data, size_t size) override {
    // Loops over partial writes, advancing past the n bytes each call took, until every byte is
    // written or a real error occurs.
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("write", path_, errno));
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return fail(systemError("sync", path_, errno));
    return {};
  }

  Status close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // fd_ is cleared before ::close, so a failed close is never retried by a second close or by
    // the destructor.
    fd_ = -1;
    if (::close(fd) != 0) return fail(systemError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

Result<FilePtr> openFile(const std::string& operation, const std::string& path, int flags,
                         uint32_t mode) {
  // O_CLOEXEC keeps the descriptor out of children started by startDetached.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(systemError(operation, path, errno));
  return FilePtr(new PosixFile(fd, path));
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileStatus> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
    // Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the file-type
    // bits, which isDirectory reports instead.
    return FileStatus{static_cast<uint32_t>(st.st_mode & 07777), S_ISDIR(st.st_mode),
                      static_cast<int64_t>(st.st_size)};
  }
  Status chmod(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
      return fail(systemError("chmod", path, errno));
    return {};
  }
  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(systemError("remove", path, errno));
    return {};
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fail(systemError("rename", from + " " + to, errno));
    return {};
  }
  Result<FilePtr> openRead(const std::string& path) override {
    // The mode is ignored without O_CREAT, so 0 is only a placeholder.
    return openFile("open", path, O_RDONLY, 0);
  }
  Result<FilePtr> createTruncate(const std::string& path, uint32_t mode) override {
    return openFile("open", path, O_RDWR | O_CREAT | O_TRUNC, mode);
  }
  Result<FilePtr> openAppend(const std::string& path, uint32_t mode) override {
    return openFile("open", path, O_WRONLY | O_CREAT | O_APPEND, mode);
  }
  Status makeDirectory(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
      return fail(systemError("mkdir", path, errno));
    return {};
  }
  Status touch(const std::string& path) override {
    // Null times set both access and modification time to now.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
      return fail(systemError("chtimes", path, errno));
    return {};
  }
  Result<std::string> workingDirectory() override {
    std::string buffer(PATH_MAX, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr)
      return fail(systemError("getwd", ".", errno));
    // getcwd writes a NUL-terminated path into the PATH_MAX buffer; resizing to strlen drops the
    // padding.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
  }
  Result<std::string> absolutePath(const std::string& path) override {
    if (isAbsolutePath(path)) return path;
    auto wd = workingDirectory();
    if (!wd) return fail(wd.error());
    // No normalisation: "a/../b" under /home/x becomes "/home/x/a/../b".
    return *wd + "/" + path;
  }
};

PosixFileSystem& posixFileSystem() {
  static PosixFileSystem instance;
  return instance;
}

// Null selects the real file system; setFileSystem only swaps this pointer.
FileSystem* currentFileSystem = nullptr;

}  // namespace

char pathSeparator() { return '/'; }
bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

FileSystem& realFileSystem() { return posixFileSystem(); }
FileSystem& fileSystem() {
  return currentFileSystem != nullptr ? *currentFileSystem : posixFileSystem();
}
void setFileSystem(FileSystem* replacement) { currentFileSystem = replacement; }

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one and gives /tmp.
  return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/tmp");
}

Result<std::string> executablePath() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail(systemError("readlink", "/proc/self/exe", errno));
  // readlink does not NUL-terminate, so the buffer is cut to the n bytes it returned.
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::pair<bool, std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return {false, {}};
  return {true, value};
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Status startDetached(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  // Extra variables are appended after the inherited ones, not merged with them.
  for (const auto& [name, value] : extraEnvironment) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These char pointers point into envStrings and args, which must stay unchanged until
  // posix_spawn returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The copy gives posix_spawn writable char pointers, which the const argv cannot provide.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so the child never writes to this console.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A new session detaches the child from this process's terminal and session.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path; the child is never waited for.
  int rc = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself rather than setting errno, so rc is passed on.
  if (rc != 0) return fail(systemError("start", argv[0], rc));
  return {};
}

uint64_t processId() { return static_cast<uint64_t>(::getpid()); }

void exitProcess(int code) {
  std::fflush(nullptr);
  // stdio is flushed first because _Exit skips destructors, atexit handlers and stream flushing.
  std::_Exit(code);
}

void writeStandardOutput(const std::string& utf8) {
  const char* data = utf8.data();
  size_t size = utf8.size();
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR drops the remaining output without reporting it.
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int readStandardInputChar() {
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // Reading into an unsigned char keeps byte 0xFF as 255, distinct from the -1 end marker.
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

LocalTime localTimeNow() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; tm_gmtoff is already seconds
  // east of UTC.
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     static_cast<int>(local.tm_gmtoff)};
}

void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string stackTrace() {
  void* frames[64];
  // At most 64 frames; if symbol lookup fails, every frame prints as "?".
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "  ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }
void Sha256::update(const void* data, size_t size) {
  EVP_DigestUpdate(state_->context, data, size);
}
std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  // Re-initialising after finish lets the same object hash a new stream straight away.
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  return digest;
}

// There are no message boxes on POSIX: the stand-in returns at once and prints nothing.
void messageBoxW(const std::string*, const std::string*, uint32_t) {}

Result<std::unique_ptr<RegistryKey>> openCurrentUserKey(const std::string& keyPath) {
  return fail("open registry key " + keyPath + ": no registry on this system");
}

std::string swapScriptName() { return "self_swap.sh"; }

Status writeAndStartSwap(const SwapRequest& request) {
  FileSystem& fs = fileSystem();
  // The script is created without execute bits; it runs as an argument to /bin/sh, which does not
  // need them.
  auto script = fs.createTruncate(request.scriptPath, 0644);
  if (!script) return fail(script.error());
  std::string text = swapscript::posixScript();
  auto written = (*script)->write(text.data(), text.size());
  // The script is closed before the write result is checked, so the descriptor is released even on
  // a failed write; the write error takes precedence.
  auto closed = (*script)->close();
  if (!written) return written;
  if (!closed) return closed;
  return startDetached({"/bin/sh", request.scriptPath},
                       swapscript::environment(request.exePath, request.newExe, request.workDir,
                                               processId()));
}

}  // namespace platform
