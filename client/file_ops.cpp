/*
 * Wraps file remove, rename and open in retry loops that pause for growing waits while another
 * process holds the file or access is denied, recognising those errors by their message text. A
 * denied remove or rename first clears the read-only bit, then tries again. retryRename falls back
 * to a copy-based move when the rename crosses volumes or still fails after every attempt, and
 * that move writes a flushed copy beside the destination before renaming it in.
 */
#include "file_ops.h"

#include <vector>

#include "settings.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kRemoveRenameDoublingLimit = 1000ms;
constexpr auto kOpenDoublingLimit = 500ms;
constexpr size_t kCopyBufferBytes = 1 << 20;

bool messageHasEither(const Error* error, const char* first, const char* second) {
  if (error == nullptr) return false;
  std::string lower = text::toLowerAscii(error->message());
  return text::containsText(lower, first) || text::containsText(lower, second);
}

// Waits, then returns the next wait: doubled while the wait was below the limit.
std::chrono::milliseconds waitAndGrow(std::chrono::milliseconds wait,
                                      std::chrono::milliseconds doublingLimit) {
  waits::sleepFor(wait);
  // From 50 ms with the 1000 ms limit the waits run 50, 100, 200, 400, 800, then stay at 1600,
  // because 1600 is no longer below the limit.
  return wait < doublingLimit ? wait * 2 : wait;
}

// Renames with retries on sharing violations and access denials (clearing a read-only
// destination). A cross-device failure is returned at once, marked by its text.
Status renameWithRetries(const std::string& src, const std::string& dst, int attempts,
                         std::chrono::milliseconds sleep) {
  platform::FileSystem& fs = platform::fileSystem();
  Status last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = fs.rename(src, dst);
    if (last) return last;
    const Error* error = &last.error();
    // Waiting cannot fix a cross-device rename, so it returns without a sleep and retryRename
    // turns it into a copy.
    if (isCrossDeviceError(error)) return last;
    bool denied = isAccessDenied(error);
    // Clearing the read-only bit of the destination lets a rename over a read-only file succeed
    // next time; its result is ignored because the next attempt shows whether it helped.
    if (denied) (void)removeReadOnly(dst);
    if (!denied && !isSharingViolation(error)) return last;
    sleep = waitAndGrow(sleep, kRemoveRenameDoublingLimit);
  }
  return last;
}

Status copyAll(platform::File& from, platform::File& to) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    auto n = from.read(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    auto written = to.write(buffer.data(), *n);
    if (!written) return written;
  }
}

// Copies src into a new file at `copyPath`, flushed to the disk and closed.
Status copyToNewFile(const std::string& src, const std::string& copyPath) {
  platform::FileSystem& fs = platform::fileSystem();
  auto in = fs.openRead(src);
  if (!in) return fail(in.error());
  auto out = fs.createTruncate(copyPath, 0666);
  if (!out) {
    (void)(*in)->close();
    return fail(out.error());
  }
  Status result = copyAll(**in, **out);
  // The copy is synced before close, so it is on the disk before it can replace dst; a copy or
  // sync error takes precedence over a close error.
  if (result) result = (*out)->sync();
  Status closed = (*out)->close();
  (void)(*in)->close();
  if (!result) return result;
  return closed;
}

}  // namespace

bool isSharingViolation(const Error* error) {
  return messageHasEither(error, "being used by another process", "cannot access the file");
}

bool isAccessDenied(const Error* error) {
  return messageHasEither(error, "access is denied", "permission denied");
}

bool isCrossDeviceError(const Error* error) {
  return messageHasEither(error, "different disk drive", "cross-device link");
}

Status removeReadOnly(const std::string& path) {
  platform::FileSystem& fs = platform::fileSystem();
  auto status = fs.stat(path);
  if (!status) {
    if (status.error().hasMark(ErrorMark::notFound)) return {};
    return fail(status.error());
  }
  // 0200 is the owner-write bit; an already writable file is left as it is, and a missing file
  // counts as done.
  if ((status->mode & 0200) != 0) return {};
  return fs.chmod(path, status->mode | 0200);
}

Status retryRemove(const std::string& path, int attempts, std::chrono::milliseconds sleep) {
  platform::FileSystem& fs = platform::fileSystem();
  Status last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = fs.remove(path);
    if (last) return last;
    const Error* error = &last.error();
    // A file already gone is what remove was for, so not-found counts as success.
    if (error->hasMark(ErrorMark::notFound)) return {};
    bool denied = isAccessDenied(error);
    if (denied) (void)removeReadOnly(path);
    if (!denied && !isSharingViolation(error)) return last;
    sleep = waitAndGrow(sleep, kRemoveRenameDoublingLimit);
  }
  return last;
}

Status retryRename(const std::string& src, const std::string& dst, int attempts,
                   std::chrono::milliseconds sleep) {
  Status renamed = renameWithRetries(src, dst, attempts, sleep);
  if (renamed) return renamed;
  const Error& error = renamed.error();
  // renameWithRetries returns one of these two only after using every attempt, so a file still
  // held open or denied is moved by copying instead.
  bool exhausted = isSharingViolation(&error) || isAccessDenied(&error);
  if (isCrossDeviceError(&error) || exhausted) return moveFileCrossDevice(src, dst);
  return renamed;
}

Result<platform::FilePtr> openWithRetry(const std::string& path, int attempts,
                                        std::chrono::milliseconds sleep) {
  platform::FileSystem& fs = platform::fileSystem();
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto file = fs.openRead(path);
    if (file) return file;
    last = file.error();
    // Only sharing violations are retried; from 25 ms with the 500 ms limit the waits run 25, 50,
    // 100, 200, 400, then stay at 800.
    if (!isSharingViolation(&last)) return fail(last);
    sleep = waitAndGrow(sleep, kOpenDoublingLimit);
  }
  return fail(last);
}

Status moveFileCrossDevice(const std::string& src, const std::string& dst) {
  // The copy goes to a new file beside the destination and replaces it in one rename, so a
  // failure or a crash halfway never leaves a cut file at the destination.
  const std::string copyPath = dst + ".zorv-copy";
  Status copied = copyToNewFile(src, copyPath);
  // The copy sits in dst's own directory, so this rename stays on one volume and plain
  // renameWithRetries is used rather than retryRename, which could fall back to copying again.
  if (copied) copied = renameWithRetries(copyPath, dst, 3, 10ms);
  if (!copied) {
    (void)retryRemove(copyPath, 3, 10ms);
    return copied;
  }
  // The source is removed only after dst holds the full copy; if that remove fails, dst is already
  // replaced and the error is still returned.
  return retryRemove(src, 10, 50ms);
}
