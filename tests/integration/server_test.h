// The fixture of the tests that run the client in this process against real servers on
// 127.0.0.1: the test CA trusted, no proxy, a private chunk cache, waits recorded instead of
// slept, and the settings that a test changes put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "embed_pubkey.h"
#include "http_client.h"
#include "settings.h"
#include "temp_dir.h"
#include "test_servers.h"

// Replaces the program's sleep with a recorder for as long as it lives.
class RecordedWaits {
 public:
  RecordedWaits() {
    waits::setSleepFunction([this](std::chrono::milliseconds duration) {
      std::function<void(std::chrono::milliseconds)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        millis_.push_back(duration.count());
        hook = onWait_;
      }
      if (hook) hook(duration);
    });
  }
  ~RecordedWaits() { waits::setSleepFunction({}); }

  std::vector<long long> millis() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return millis_;
  }
  // Runs at each wait, on the waiting thread: lets a test look at the state between attempts.
  void onWait(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onWait_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long long> millis_;
  std::function<void(std::chrono::milliseconds)> onWait_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::trustTestCA();
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
    settings::cacheDir = (temp_ / "cache" / "chunks").string();
    std::filesystem::create_directories(www());
  }

  void TearDown() override {
    settings::baseURL = savedBaseURL_;
    settings::cacheDir = savedCacheDir_;
    settings::embeddedPubKey = savedPubKey_;
    settings::requestTimeLimitMs = savedTimeLimit_;
  }

  // The servers' document root.
  std::filesystem::path www() const { return temp_ / "www"; }

  testsupport::TempDir temp_{"zorv-integration"};
  RecordedWaits waits_;

 private:
  std::string savedBaseURL_ = settings::baseURL;
  std::string savedCacheDir_ = settings::cacheDir;
  std::string savedPubKey_ = settings::embeddedPubKey;
  long long savedTimeLimit_ = settings::requestTimeLimitMs.load();
};

// The client's HTTP/2 switch never comes back on within a process. CTest runs each test in a
// process of its own; a whole-binary run skips what needs HTTP/2 once an earlier test turned it
// off.
#define ZORV_SKIP_WITHOUT_HTTP2()                                                      \
  do {                                                                                 \
    if (!httpClient().http2Enabled()) {                                                \
      GTEST_SKIP() << "HTTP/2 was turned off by an earlier test in this process";      \
    }                                                                                  \
  } while (false)

// Protocols of a table row, for the test names and the servers' options.
inline std::string protocolName(bool http2) { return http2 ? "HTTP/2.0" : "HTTP/1.1"; }
