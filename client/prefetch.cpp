#include "prefetch.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "chunk_store.h"
#include "console.h"
#include "platform.h"
#include "settings.h"

namespace {

constexpr size_t kQueueCapacity = 1024;
constexpr auto kProgressPeriod = std::chrono::seconds(1);

struct job {
  std::string h;
};

// A bounded first-in-first-out queue for one feeder and many readers; closing it lets the
// readers drain what is left and then tells each that it is exhausted.
class JobQueue {
 public:
  explicit JobQueue(size_t capacity) : capacity_(capacity) {}

  void push(job j) {
    std::unique_lock<std::mutex> lock(mutex_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(j));
    notEmpty_.notify_one();
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  std::optional<job> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    job j = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return j;
  }

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<job> items_;
  bool closed_ = false;
};

// A one-shot signal, fired once.
class StopSignal {
 public:
  void fire() {
    std::lock_guard<std::mutex> lock(mutex_);
    fired_ = true;
    changed_.notify_all();
  }
  // Waits until `deadline` or the signal; true when the signal has fired.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return fired_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool fired_ = false;
};

// Everything one prefetch shares between its feeder, workers and progress reporter; it lives
// on the feeder's stack, which outlasts them all.
struct PrefetchState {
  JobQueue jobs{kQueueCapacity};
  std::mutex mu;
  std::optional<Error> dlErr;
  std::atomic<int64_t> doneCnt{0};
  int64_t total = 0;
  StopSignal stopProg;
};

void printProgress(int64_t done, int64_t total) {
  console::line("Downloading chunks: " + std::to_string(done) + "/" + std::to_string(total));
}

void reportProgress(PrefetchState* state) {
  if (state->total < 1) return;
  printProgress(0, state->total);
  auto nextTick = std::chrono::steady_clock::now() + kProgressPeriod;
  for (;;) {
    bool stopped = state->stopProg.waitUntil(nextTick);
    printProgress(state->doneCnt.load(), state->total);
    if (stopped) return;
    nextTick += kProgressPeriod;
  }
}

bool hasFailed(PrefetchState& state) {
  std::lock_guard<std::mutex> lock(state.mu);
  return state.dlErr.has_value();
}

void downloadWorker(PrefetchState& state) {
  while (auto j = state.jobs.take()) {
    if (hasFailed(state)) continue;  // drain without work after the first failure
    auto result = downloadChunkToCache(backgroundContext(), j->h);
    if (result) {
      state.doneCnt.fetch_add(1);
      continue;
    }
    std::lock_guard<std::mutex> lock(state.mu);
    if (!state.dlErr) state.dlErr = result.error();
  }
}

}  // namespace

ChunkSet collectMissingChunks(const std::vector<FileEntry>& files) {
  ChunkSet need;
  platform::FileSystem& fs = platform::fileSystem();
  for (const FileEntry& fe : files) {
    for (const Chunk& chunk : fe.Chunks) {
      if (need.count(chunk.SHA256) != 0) continue;
      if (!fs.stat(chunkPath(chunk.SHA256))) need.insert(chunk.SHA256);
    }
  }
  return need;
}

Status prefetchChunks(const ChunkSet& need) {
  PrefetchState state;
  state.total = static_cast<int64_t>(need.size());
  std::thread reporter(reportProgress, &state);

  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, settings::parallel); ++i) {
    workers.emplace_back(downloadWorker, std::ref(state));
  }
  for (const std::string& h : need) state.jobs.push(job{h});
  state.jobs.close();
  for (std::thread& worker : workers) worker.join();
  state.stopProg.fire();
  // Waiting for the reporter's last line keeps the console in the order things happened.
  reporter.join();

  if (state.dlErr) return fail(*state.dlErr);
  return {};
}
