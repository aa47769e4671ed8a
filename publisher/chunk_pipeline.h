// Hashes and stores chunks on worker threads while the caller reads and cuts the next ones.
// Writing a chunk ends with a flush to disk that mostly waits, so several workers keep the
// disk busy while the caller keeps the processor busy. Memory stays bounded: the caller waits
// while too many bytes are queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "release_files.h"

namespace chunk_pipeline {

struct ChunkResult {
  std::string digest;  // lower-case hex SHA-256
  int64_t size = 0;
  bool isNew = false;  // this publish wrote it
};

class ChunkPipeline {
 public:
  ChunkPipeline(release_files::ChunkWriter& writer, int workers, size_t maxQueuedBytes);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // Queues a copy of the chunk and returns its ticket; fails once a worker has failed.
  Result<size_t> submit(std::span<const unsigned char> bytes);
  // Waits until every queued chunk is stored; the first failure, if any.
  Status finish();
  // The outcome for a ticket; valid after finish() succeeded.
  const ChunkResult& result(size_t ticket) const { return results_[ticket]; }

 private:
  struct Job {
    std::vector<unsigned char> bytes;
    ChunkResult* slot;
  };
  void work();
  Status process(Job& job);

  release_files::ChunkWriter& writer_;
  size_t maxQueuedBytes_;
  std::deque<ChunkResult> results_;  // push_back keeps references to elements valid
  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable roomOrDone_;
  std::deque<Job> jobs_;
  size_t bytesInFlight_ = 0;  // queued or being stored
  size_t busy_ = 0;
  bool closing_ = false;
  std::optional<Error> firstError_;
  std::vector<std::thread> workers_;
};

}  // namespace chunk_pipeline
