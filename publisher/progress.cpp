/*
 * Formats byte counts for people and limits how often progress is reported. Reporter keeps the
 * totals, the start time and the time of its last line. update hands a line to the writer only
 * once a full second has passed, and line builds the text from the counts done and the seconds
 * elapsed.
 */
#include "progress.h"

#include <cstdio>

namespace progress {

// Uses binary units and switches at each factor of 1024. For example, 512 gives "512 B", 1536
// gives "1.5 KiB", and 1610612736 gives "1.50 GiB". Only GiB gets two decimals.
std::string formatBytes(int64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", value / 1024);
  else if (bytes < int64_t{1024} * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB", value / (1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.2f GiB", value / (1024.0 * 1024 * 1024));
  return text;
}

Reporter::Reporter(int64_t totalFiles, int64_t totalBytes, Writer writer)
    : totalFiles_(totalFiles),
      totalBytes_(totalBytes),
      writer_(std::move(writer)),
      start_(Clock::now()),
      last_(start_) {}

// With no writer, update does nothing. last_ starts at start_, so the first line cannot appear
// before one second has passed.
void Reporter::update(int64_t filesDone, int64_t bytesDone) {
  const auto now = Clock::now();
  if (!writer_ || now - last_ < std::chrono::seconds(1)) return;
  last_ = now;
  writer_(line(filesDone, bytesDone, std::chrono::duration<double>(now - start_).count()));
}

std::string Reporter::line(int64_t filesDone, int64_t bytesDone, double seconds) const {
  char speed[32];
  // Zero elapsed seconds shows a speed of 0 instead of dividing by zero. For example, 100 MiB done
  // in 2 s prints "50.0 MiB/s".
  const double mibPerSecond =
      seconds > 0 ? static_cast<double>(bytesDone) / (1024 * 1024) / seconds : 0;
  std::snprintf(speed, sizeof speed, "%.1f MiB/s", mibPerSecond);
  return std::to_string(filesDone) + "/" + std::to_string(totalFiles_) + " files, " +
         formatBytes(bytesDone) + "/" + formatBytes(totalBytes_) + ", " + speed;
}

}  // namespace progress
