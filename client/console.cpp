/*
 * Serializes all console output through one process-wide mutex, so text from concurrent threads
 * never interleaves; line and labelLine both go through write.
 */
#include "console.h"

#include <mutex>

#include "platform.h"

namespace console {
namespace {

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void write(const std::string& text) {
  std::lock_guard<std::mutex> lock(outputMutex());
  platform::writeStandardOutput(text);
}

void line(const std::string& text) { write(text + "\n"); }

void labelLine(const std::string& label, const std::string& value) {
  line(label + " " + value);
}

}  // namespace console
