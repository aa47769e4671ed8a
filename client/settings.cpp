/*
 * Holds the program-wide settings, the temporary folders derived from the system temp directory,
 * and the single wait seam. initWorkingDirectories must run before cacheDir, stageDir or tempRoot
 * are read, since they start empty. waits::sleepFor runs an installed replacement if one is set
 * and otherwise sleeps for real.
 */
#include "settings.h"

#include <mutex>

#include "build_settings.h"
#include "paths.h"
#include "platform.h"

namespace settings {

std::string baseURL = ZORV_BASE_URL_TEXT;
std::string updaterVersion = ZORV_UPDATER_VERSION_TEXT;
int parallel = 6;

std::string tempRoot;
std::string cacheDir;
std::string stageDir;

std::atomic<long long> requestTimeLimitMs{240'000};

void initWorkingDirectories() {
  tempRoot = paths::join({platform::tempDirectory(), "zorv-updater"});
  cacheDir = paths::join({tempRoot, "cache", "chunks"});
  stageDir = paths::join({tempRoot, "staging"});
}

}  // namespace settings

namespace waits {
namespace {

std::mutex sleepMutex;
SleepFunction replacement;

}  // namespace

void sleepFor(std::chrono::milliseconds duration) {
  SleepFunction function;
  {
    std::lock_guard<std::mutex> lock(sleepMutex);
    // The function is copied under the lock and called outside it, so a long wait never blocks
    // setSleepFunction, and a concurrent replacement cannot destroy the running function.
    function = replacement;
  }
  if (function) {
    function(duration);
  } else {
    platform::sleepFor(duration);
  }
}

void setSleepFunction(SleepFunction function) {
  std::lock_guard<std::mutex> lock(sleepMutex);
  replacement = std::move(function);
}

}  // namespace waits
