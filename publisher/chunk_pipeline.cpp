/*
 * Runs a fixed number of worker threads that take copied chunks from a queue, hash them with
 * SHA-256 and store them through the ChunkWriter, writing each outcome into the result slot
 * reserved when the chunk was submitted. One mutex guards the queue, the byte count, the busy
 * count and the first error; jobReady_ wakes the workers, and roomOrDone_ wakes a caller blocked
 * in submit() or finish(). After the first failure, later jobs are dequeued without being
 * processed.
 */
#include "chunk_pipeline.h"

#include "platform.h"
#include "text.h"

namespace chunk_pipeline {

ChunkPipeline::ChunkPipeline(release_files::ChunkWriter& writer, int workers, size_t maxQueuedBytes)
    : writer_(writer), maxQueuedBytes_(maxQueuedBytes) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ChunkPipeline::~ChunkPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  jobReady_.notify_all();
  for (auto& worker : workers_) worker.join();
}

Result<size_t> ChunkPipeline::submit(std::span<const unsigned char> bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  // One chunk larger than the limit still goes through once the queue is empty.
  roomOrDone_.wait(lock, [&] {
    // With maxQueuedBytes_ at 8 MiB and 6 MiB in flight, a 4 MiB chunk waits until workers have
    // finished enough for the sum to fit.
    return firstError_ || bytesInFlight_ == 0 || bytesInFlight_ + bytes.size() <= maxQueuedBytes_;
  });
  if (firstError_) return fail(*firstError_);
  results_.emplace_back();
  jobs_.push_back(Job{std::vector<unsigned char>(bytes.begin(), bytes.end()), &results_.back()});
  bytesInFlight_ += bytes.size();
  lock.unlock();
  jobReady_.notify_one();
  return results_.size() - 1;
}

Status ChunkPipeline::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  roomOrDone_.wait(lock, [&] { return firstError_ || (jobs_.empty() && busy_ == 0); });
  if (firstError_) return fail(*firstError_);
  return {};
}

void ChunkPipeline::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    jobReady_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
    // A worker leaves only when closing is set and the queue is empty, so the destructor still
    // lets every queued job run before joining.
    if (jobs_.empty()) return;  // closing
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    const bool skip = firstError_.has_value();
    lock.unlock();
    Status outcome = skip ? Status{} : process(job);
    lock.lock();
    --busy_;
    bytesInFlight_ -= job.bytes.size();
    if (!outcome && !firstError_) firstError_ = outcome.error();
    roomOrDone_.notify_all();
  }
}

Status ChunkPipeline::process(Job& job) {
  platform::Sha256 sha;
  sha.update(job.bytes.data(), job.bytes.size());
  const auto digest = sha.finish();
  job.slot->digest = text::hexLower(digest.data(), digest.size());
  job.slot->size = static_cast<int64_t>(job.bytes.size());
  auto stored = writer_.store(job.slot->digest, job.bytes);
  if (!stored) return fail(stored.error());
  job.slot->isNew = *stored;
  return {};
}

}  // namespace chunk_pipeline
