#include "assemble.h"

#include <vector>

#include "chunk_store.h"
#include "file_ops.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kCopyBufferBytes = 1 << 20;

void discard(const std::string& tmp) { (void)retryRemove(tmp, 10, 50ms); }

// One copy buffer per thread, reused for every file: allocating and zeroing 1 MiB anew for
// each of thousands of small files costs more than copying them.
std::vector<char>& copyBuffer() {
  thread_local std::vector<char> buffer(kCopyBufferBytes);
  return buffer;
}

// Appends one cached chunk to the partial file and the running digest.
Status appendChunk(const Chunk& chunk, platform::File& out, platform::Sha256& sha,
                   std::vector<char>& buffer) {
  const std::string src = chunkPath(chunk.SHA256);
  if (!platform::fileSystem().stat(src)) {
    auto downloaded = downloadChunkToCache(backgroundContext(), chunk.SHA256);
    if (!downloaded) return fail(downloaded.error());
  }
  auto cf = openWithRetry(src, 20, 25ms);
  if (!cf) return fail(cf.error());
  for (;;) {
    auto n = (*cf)->read(buffer.data(), buffer.size());
    if (!n) {
      (void)(*cf)->close();
      return fail(n.error());
    }
    if (*n == 0) break;
    auto written = out.write(buffer.data(), *n);
    if (!written) {
      (void)(*cf)->close();
      return written;
    }
    sha.update(buffer.data(), *n);
  }
  (void)(*cf)->close();
  return {};
}

// Writes the entry's chunks, in order, into `tmp` and accepts the result only when its digest
// equals the manifest's. On every failure the partial file is closed and removed.
Status writePartialFile(const FileEntry& fe, const std::string& tmp,
                        const std::string& mismatchMessage) {
  auto created = platform::fileSystem().createTruncate(tmp, 0666);
  if (!created) return fail(created.error());
  platform::File& out = **created;
  platform::Sha256 sha;
  std::vector<char>& buffer = copyBuffer();
  for (const Chunk& chunk : fe.Chunks) {
    auto appended = appendChunk(chunk, out, sha, buffer);
    if (!appended) {
      (void)out.close();
      discard(tmp);
      return appended;
    }
  }
  auto digest = sha.finish();
  if (text::hexLower(digest.data(), digest.size()) != fe.SHA256) {
    (void)out.close();
    discard(tmp);
    return fail(mismatchMessage);
  }
  auto closed = out.close();
  if (!closed) {
    discard(tmp);
    return closed;
  }
  return {};
}

}  // namespace

Status assembleAndReplace(const FileEntry& fe) {
  const std::string dst = paths::localPath(fe.Path);
  const std::string tmp = paths::join({settings::stageDir, fe.Path + ".part"});
  auto stageFolder = paths::ensureDir(paths::directoryOf(tmp));
  if (!stageFolder) return stageFolder;
  auto written = writePartialFile(fe, tmp, "file " + fe.Path + " hash mismatch");
  if (!written) return written;
  // The installed file stays until the rename replaces it in one step, so a failed rename
  // never leaves the player with neither the old file nor the new one.
  auto dstFolder = paths::ensureDir(paths::directoryOf(dst));
  if (!dstFolder) {
    discard(tmp);
    return dstFolder;
  }
  auto renamed = retryRename(tmp, dst, 30, 50ms);
  if (!renamed) {
    discard(tmp);
    return renamed;
  }
  return {};
}

Status assembleToPath(const FileEntry& fe, const std::string& outPath) {
  auto folder = paths::ensureDir(paths::directoryOf(outPath));
  if (!folder) return folder;
  const std::string tmp = outPath + ".part";
  auto written = writePartialFile(fe, tmp, "self assemble hash mismatch: " + fe.Path);
  if (!written) return written;
  (void)retryRemove(outPath, 10, 50ms);
  auto renamed = retryRename(tmp, outPath, 30, 50ms);
  if (!renamed) {
    discard(tmp);
    return renamed;
  }
  return {};
}
