/*
 * Runs helper programs for tests through posix_spawnp. runProcess wires the child's standard
 * streams to pipes and feeds it input. It collects output with poll on non-blocking descriptors
 * under one deadline, kills the child's process group on timeout, then reaps the child and decodes
 * its status. BackgroundProcess sends the outputs to files instead and leaves the child running
 * until stop, which signals it, waits a grace period and then kills its group. Both build the
 * child through SpawnSetup, which resets signal handling, starts a new process group and applies
 * the merged environment and working directory.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

// The current environment, which mergedEnvironment copies for each child.
extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Writing to a program that has closed its input must fail with EPIPE, not end the test.
void ignoreSigpipeOnce() {
  // call_once makes the disposition change happen once per process, even if called from several
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Drops every inherited variable named in `changes`, then appends only those that have a value, so
// a nullopt entry unsets a variable. For example, {TMPDIR: "/t", HTTPS_PROXY: nullopt} removes
// both inherited ones and adds TMPDIR=/t.
std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // An entry without "=" is taken whole as the name.
    std::string name = text.substr(0, text.find('='));
    if (changes.find(name) == changes.end()) result.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers refer into `texts`, which must outlive the result and stay unchanged; the closing
// nullptr ends the array as exec-style calls require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// posix_spawn functions return the error number instead of setting errno, so rc itself becomes the
// error code.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// Owns the spawn attributes and file actions; the child gets default signal handling, an
// empty signal mask, its own process group and the requested working directory.
class SpawnSetup {
 public:
  explicit SpawnSetup(const ProcessOptions& options) {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    check(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    sigset_t defaults;
    sigemptyset(&defaults);
    // The parent ignores SIGPIPE, and ignored signals stay ignored across exec, so the child
    // resets these three to their defaults.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t empty;
    sigemptyset(&empty);
    check(posix_spawnattr_setsigdefault(&attr_, &defaults), "setsigdefault");
    check(posix_spawnattr_setsigmask(&attr_, &empty), "setsigmask");
    // Process group 0 makes the child lead a new group whose id is its pid, so kill(-pid) also
    // reaches its descendants.
    check(posix_spawnattr_setpgroup(&attr_, 0), "setpgroup");
    check(posix_spawnattr_setflags(
              &attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
          "setflags");
    if (!options.workingDirectory.empty()) {
      // posix_spawn_file_actions_addchdir_np is a non-standard extension; an empty working
      // directory keeps the parent's.
      check(posix_spawn_file_actions_addchdir_np(&actions_, options.workingDirectory.c_str()),
            "addchdir");
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }

  pid_t spawn(const ProcessOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("ProcessOptions.argv is empty");
    // The copies give mutable char buffers for the argument and environment arrays, which must
    // live until posix_spawnp returns; posix_spawnp searches PATH for args[0].
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = mergedEnvironment(options.environment);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions_, &attr_, argp.data(), envp.data());
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + args[0]);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of spawned programs. The dup2 copies onto 0, 1 and 2 do not
    // carry the flag, so the child still gets its streams. Pipe never closes its descriptors
    // itself; runProcess closes each end with closeFd.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read = fds[0];
    write = fds[1];
  }
};

void closeFd(int& fd) {
  // Setting -1 makes repeated calls harmless and tells pumpPipes that a stream is finished.
  if (fd >= 0) close(fd);
  fd = -1;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void decodeStatus(int status, ProcessResult& result) {
  // Only the field matching how the child ended is set; the other keeps its default.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Moves input into the child and its outputs out until both outputs end or `until` passes.
// Returns false when time ran out.
bool pumpPipes(int& in, int& out, int& err, const std::string& input, size_t& written,
               ProcessResult& result, Clock::time_point until) {
  char buffer[65536];
  // The loop waits for both outputs to end; stdin may still be open when it stops.
  while (out >= 0 || err >= 0) {
    std::vector<pollfd> fds;
    if (in >= 0) fds.push_back({in, POLLOUT, 0});
    if (out >= 0) fds.push_back({out, POLLIN, 0});
    if (err >= 0) fds.push_back({err, POLLIN, 0});
    // The remaining time is recomputed on each pass and truncated to whole milliseconds, so less
    // than 1 ms left already counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    // A signal interrupting poll just restarts the pass.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in) {
        // Writes as much as the pipe takes; EAGAIN keeps the position for the next POLLOUT.
        ssize_t n = ::write(in, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) written = input.size();  // the child closed its input
        // Closing stdin once everything is written gives the child end of file.
        if (written == input.size()) closeFd(in);
        continue;
      }
      // Hang-up and error events also land here, where read returns 0 or fails, and the stream is
      // closed.
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == out ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        closeFd(p.fd == out ? out : err);
      }
    }
  }
  return true;
}

}  // namespace

// A timeout is reported before a signal, and a signal before the exit code.
std::string ProcessResult::describe() const {
  std::string how = timedOut ? "timed out"
                    : signal != 0 ? "signal " + std::to_string(signal)
                                  : "exit " + std::to_string(exitCode);
  return how + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

ProcessResult runProcess(const ProcessOptions& options) {
  ignoreSigpipeOnce();
  Pipe in, out, err;
  pid_t pid;
  {
    SpawnSetup setup(options);
    // The child's ends of the pipes become its stdin, stdout and stderr, and setup is destroyed
    // right after spawning.
    check(posix_spawn_file_actions_adddup2(setup.actions(), in.read, 0), "dup2 stdin");
    check(posix_spawn_file_actions_adddup2(setup.actions(), out.write, 1), "dup2 stdout");
    check(posix_spawn_file_actions_adddup2(setup.actions(), err.write, 2), "dup2 stderr");
    pid = setup.spawn(options);
  }
  // The parent must drop its copies of the child's ends, or the outputs never reach end of file
  // while the parent holds a write end.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  setNonBlocking(in.write);
  setNonBlocking(out.read);
  setNonBlocking(err.read);
  // With no input, stdin closes at once, so a child that reads it sees end of file.
  if (options.input.empty()) closeFd(in.write);

  ProcessResult result;
  size_t written = 0;
  auto deadline = Clock::now() + options.timeout;
  if (!pumpPipes(in.write, out.read, err.read, options.input, written, result, deadline)) {
    result.timedOut = true;
    // The negative pid signals the whole process group that SpawnSetup started.
    kill(-pid, SIGKILL);
  }
  int status = 0;
  // Polls every 2 ms until the child is reaped or waitpid fails with something other than EINTR.
  // If the deadline passes while the child still runs after closing its outputs, the group is
  // killed.
  for (pid_t rc; (rc = waitpid(pid, &status, WNOHANG)) == 0 || (rc < 0 && errno == EINTR);) {
    if (Clock::now() >= deadline && !result.timedOut) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A grandchild may still hold the outputs open: read what is there, briefly.
  pumpPipes(in.write, out.read, err.read, options.input, written, result,
            Clock::now() + std::chrono::milliseconds(200));
  closeFd(in.write);
  closeFd(out.read);
  closeFd(err.read);
  // Status decoding comes last, after the pipes are drained and closed.
  decodeStatus(status, result);
  return result;
}

BackgroundProcess::BackgroundProcess(const ProcessOptions& options, const std::string& stdoutPath,
                                     const std::string& stderrPath) {
  ignoreSigpipeOnce();
  SpawnSetup setup(options);
  // stdin comes from /dev/null, so the child never waits on input. The child opens the outputs in
  // append mode, creating them with mode 0644 if missing.
  check(posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0),
        "open stdin");
  check(posix_spawn_file_actions_addopen(setup.actions(), 1, stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644),
        "open stdout");
  check(posix_spawn_file_actions_addopen(setup.actions(), 2, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644),
        "open stderr");
  pid_ = setup.spawn(options);
}

// Destroying the object always stops the process.
BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::running() {
  // Once the child is reaped, its status is cached, because the pid can no longer be waited for.
  if (reaped_) return false;
  int status = 0;
  pid_t rc = waitpid(pid_, &status, WNOHANG);
  // Any other result, including 0 for a child still running, counts as running.
  if (rc == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return status_;
  // The first signal goes to the child alone, which gets `grace` to exit, checked every 5 ms.
  kill(pid_, signal);
  auto deadline = Clock::now() + grace;
  while (running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (running()) {
    // After the grace period, the whole group and the child are killed, and a blocking waitpid,
    // retried on EINTR, reaps it.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
  }
  // Returns the raw wait status, not a decoded exit code.
  return status_;
}

}  // namespace testsupport
