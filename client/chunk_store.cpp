/*
 * Keeps chunks in a cache keyed by their SHA-256 text, sharded by the first two characters, and
 * fetches missing ones over HTTP. downloadChunkToCache returns at once for a chunk already on
 * disk. Otherwise each attempt streams the body through ChunkWriter into a ".part" file while
 * hashing it, and only a file whose digest matches is renamed to the final path. Timeouts and
 * HTTP/2 stream internal errors are retried, and an HTTP/2 internal error before any response
 * turns HTTP/2 off on the shared client.
 */
#include "chunk_store.h"

#include "file_ops.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDownloadAttempts = 3;

// For a hash beginning "ab" the shard is "ab"; a hash shorter than two characters is returned
// whole.
std::string shardOf(const std::string& hash) { return hash.substr(0, 2); }

// Streams a 200 response into the partial chunk file and its digest in one pass.
class ChunkWriter final : public HttpClient::ResponseHandler {
 public:
  ChunkWriter(std::string url, std::string partPath)
      : url_(std::move(url)), partPath_(std::move(partPath)) {}

  // The file is created only once the final status is 200, so error responses never leave a
  // partial file; a failure returned here makes the client stop the transfer.
  Status onResponse(long status, const std::string& statusText) override {
    if (status != 200) {
      return fail(statusError(url_, status, statusText));
    }
    auto file = platform::fileSystem().createTruncate(partPath_, 0666);
    if (!file) {
      return fail(file.error());
    }
    file_ = std::move(*file);
    return {};
  }

  // Reached only after onResponse succeeded, so file_ is always set here.
  Status onBody(const char* data, size_t size) override {
    auto written = file_->write(data, size);
    if (!written) return written;
    sha_.update(data, size);
    return {};
  }

  // Whether a partial file was created, and so must be cleaned up on failure.
  bool hasPartialFile() const { return file_ != nullptr; }
  Status closeFile() { return file_->close(); }
  std::string digest() {
    auto d = sha_.finish();
    return text::hexLower(d.data(), d.size());
  }

 private:
  std::string url_;
  std::string partPath_;
  platform::FilePtr file_;
  platform::Sha256 sha_;
};

void discardPartial(ChunkWriter& writer, const std::string& partPath) {
  (void)writer.closeFile();
  (void)retryRemove(partPath, 10, 50ms);
}

// One attempt. `responded` tells whether the server answered at all.
Status attemptDownload(const RequestContext& context, const std::string& hash,
                       const std::string& path, bool& responded) {
  const std::string url = chunkURL(hash);
  const std::string partPath = path + ".part";
  ChunkWriter writer(url, partPath);
  HttpClient::Outcome outcome = httpClient().get(url, writer, context);
  responded = outcome.responded;
  // On a transport or handler failure, any file a 200 response created is closed and removed
  // before the error is returned.
  if (!outcome.result) {
    if (writer.hasPartialFile()) discardPartial(writer, partPath);
    return outcome.result;
  }
  // Guards closeFile below, which dereferences the file without a check.
  if (!writer.hasPartialFile()) return fail("GET " + url + ": no response");
  auto closed = writer.closeFile();
  if (!closed) {
    (void)retryRemove(partPath, 10, 50ms);
    return closed;
  }
  // The digest is compared only after the file closed cleanly, so a file renamed into the cache
  // holds exactly the hashed bytes.
  if (writer.digest() != hash) {
    (void)retryRemove(partPath, 10, 50ms);
    return fail("chunk hash mismatch");
  }
  auto renamed = retryRename(partPath, path, 30, 50ms);
  if (!renamed) {
    (void)retryRemove(partPath, 10, 50ms);
    return renamed;
  }
  (void)platform::fileSystem().touch(path);
  return {};
}

// Only timeouts and HTTP/2 stream errors are retried; a bad status, a hash mismatch or a file
// error ends the download at once.
bool isRetryable(const Error& error) { return isTimeoutErr(&error) || isHTTP2InternalErr(&error); }

}  // namespace

std::string chunkPath(const std::string& hash) {
  return paths::join({settings::cacheDir, shardOf(hash), hash});
}

std::string chunkURL(const std::string& hash) {
  std::string base = settings::baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chunks/" + shardOf(hash) + "/" + hash;
}

Result<std::string> downloadChunkToCache(const RequestContext& context, const std::string& hash) {
  const std::string path = chunkPath(hash);
  platform::FileSystem& fs = platform::fileSystem();
  // Anything present at the path counts as cached; its content is not hashed again here.
  if (fs.stat(path)) {
    (void)fs.touch(path);
    return path;
  }
  auto shard = paths::ensureDir(paths::directoryOf(path));
  if (!shard) return fail(shard.error());

  for (int attempt = 1;; ++attempt) {
    bool responded = false;
    auto result = attemptDownload(context, hash, path, responded);
    if (result) return path;
    const Error& error = result.error();
    // Only an HTTP/2 internal error that came before any response turns HTTP/2 off, so later
    // requests on the shared client fall back to HTTP/1.1.
    if (!responded && isHTTP2InternalErr(&error)) disableHTTP2();
    if (!isRetryable(error) || attempt >= kDownloadAttempts) return fail(error);
    // The third failure never sleeps, because the check above returns first.
    waits::sleepFor(std::chrono::milliseconds(attempt * attempt * 400));
  }
}

bool isTimeoutErr(const Error* error) {
  if (error == nullptr) return false;
  if (error->hasMark(ErrorMark::timeout)) return true;
  // Besides the timeout mark, the lowercased message is searched, so an error that carries only
  // text still counts.
  std::string lower = text::toLowerAscii(error->message());
  return text::containsText(lower, "context deadline exceeded") ||
         text::containsText(lower, "timeout");
}

bool isHTTP2InternalErr(const Error* error) {
  if (error == nullptr) return false;
  std::string lower = text::toLowerAscii(error->message());
  // Both words must appear, in any order, anywhere in the lowercased message.
  return text::containsText(lower, "internal_error") && text::containsText(lower, "stream");
}

void disableHTTP2() { httpClient().disableHTTP2(); }
