// Progress of long work on one line: files and bytes done and the speed, at most once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace progress {

// "12.3 MiB", "1.20 GiB", "512 B".
std::string formatBytes(int64_t bytes);

class Reporter {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(const std::string& line)>;

  Reporter(int64_t totalFiles, int64_t totalBytes, Writer writer);
  // Writes a line when a second has passed since the start or the last line.
  void update(int64_t filesDone, int64_t bytesDone);
  // "3/10 files, 120.0 MiB/400.0 MiB, 95.3 MiB/s"
  std::string line(int64_t filesDone, int64_t bytesDone, double seconds) const;

 private:
  int64_t totalFiles_;
  int64_t totalBytes_;
  Writer writer_;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace progress
