// Build settings, the working directories and the seams that tests turn.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace settings {

// The update server's https base URL, without a trailing "/".
extern std::string baseURL;
// This updater's own version text.
extern std::string updaterVersion;
// Number of chunk download workers.
extern int parallel;

// <system temp>/zorv-updater, its cache/chunks and staging folders. Fixed once at start-up by
// initWorkingDirectories (tests may call it again after changing the temporary directory).
extern std::string tempRoot;
extern std::string cacheDir;
extern std::string stageDir;
void initWorkingDirectories();

// Whole-request time limit of the HTTP client (240 s); tests shorten it.
extern std::atomic<long long> requestTimeLimitMs;

}  // namespace settings

namespace waits {

using SleepFunction = std::function<void(std::chrono::milliseconds)>;
// Every wait of the program goes through here, so tests can record instead of sleeping.
void sleepFor(std::chrono::milliseconds duration);
// Installs a replacement; an empty function restores the real sleep.
void setSleepFunction(SleepFunction function);

}  // namespace waits
