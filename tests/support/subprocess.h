// Running programs from tests: to completion with captured output, or in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  // argv[0] is a path, or a name looked up on PATH.
  std::vector<std::string> argv;
  // Empty: this process's working directory.
  std::string workingDirectory;
  // Changes to this process's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment;
  // Fed to standard input, which is then closed (runProcess only).
  std::string input;
  // The process (its whole process group) is killed when it runs longer (runProcess only).
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
};

struct ProcessResult {
  int exitCode = -1;  // the exit code when the process exited, else -1
  int signal = 0;     // the signal that ended it, else 0
  bool timedOut = false;
  std::string out;
  std::string err;
  // "exit 1" / "signal 9" / "timed out", with both outputs, for assertion messages.
  std::string describe() const;
};

// Runs the program to its end, feeding `input` and capturing standard output and error.
// Throws when it cannot be started.
ProcessResult runProcess(const ProcessOptions& options);

// A program running beside the test, with standard input from the null device and its outputs
// appended to files. It is its own process group leader. Stopped when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const ProcessOptions& options, const std::string& stdoutPath,
                    const std::string& stderrPath);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it still runs (reaps it when it has ended).
  bool running();
  // Sends `signal` to the process, waits up to `grace` for it to end, then kills it. Returns
  // the wait status (as waitpid gives it), or -1 when it had already been reaped.
  int stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace testsupport
