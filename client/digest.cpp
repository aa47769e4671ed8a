#include "digest.h"

#include <vector>

#include "platform.h"
#include "text.h"

namespace {

constexpr size_t kReadPiece = 1 << 20;

// One read buffer per thread, reused for every file: allocating and zeroing 1 MiB anew for
// each of thousands of small files costs more than hashing them.
std::vector<char>& readBuffer() {
  thread_local std::vector<char> buffer(kReadPiece);
  return buffer;
}

std::string hexDigest(platform::Sha256& sha) {
  auto digest = sha.finish();
  return text::hexLower(digest.data(), digest.size());
}

// Streams an open file through SHA-256.
Result<std::string> digestOpenFile(platform::File& file) {
  platform::Sha256 sha;
  std::vector<char>& buffer = readBuffer();
  for (;;) {
    auto n = file.read(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(buffer.data(), *n);
  }
  return hexDigest(sha);
}

}  // namespace

Result<std::string> fileSHA256(const std::string& path) {
  auto file = platform::fileSystem().openRead(path);
  if (!file) return fail(file.error());
  auto digest = digestOpenFile(**file);
  (void)(*file)->close();
  return digest;
}

Result<bool> fileSHA256Equals(const std::string& path, const std::string& wantHex) {
  auto file = platform::fileSystem().openRead(path);
  if (!file) {
    if (file.error().hasMark(ErrorMark::notFound)) return false;
    return fail(file.error());
  }
  auto digest = digestOpenFile(**file);
  (void)(*file)->close();
  if (!digest) return fail(digest.error());
  return *digest == wantHex;
}

std::string sha256Hex(std::string_view bytes) {
  platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return hexDigest(sha);
}
