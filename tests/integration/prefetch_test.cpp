// Prefetching many chunks with parallel workers against real servers: every missing chunk is
// fetched exactly once, present ones never, and connections are reused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chunk_store.h"
#include "prefetch.h"
#include "server_test.h"
#include "test_release.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FaultServer;
using testsupport::NginxServer;
using testsupport::TestKey;
using testsupport::WrittenRelease;

namespace {

std::vector<FileEntry> entriesOf(const WrittenRelease& release) {
  // Describes a written release as the manifest would, with each file's chunk digests and sizes in
  // order, so collectMissingChunks runs without a manifest.
  std::vector<FileEntry> entries;
  for (const auto& file : release.files) {
    FileEntry entry;
    entry.Path = file.path;
    entry.Size = file.size;
    entry.SHA256 = file.sha256;
    for (const auto& chunk : file.chunks) entry.Chunks.push_back({chunk.sha256, chunk.size});
    entries.push_back(std::move(entry));
  }
  return entries;
}

// `count` distinct chunks of `size` bytes in one file.
std::string numberedBytes(size_t count, size_t size) {
  std::string bytes;
  char piece[64];
  for (size_t i = 0; i < count; ++i) {
    // Each piece is i zero-padded to size-1 digits plus a newline, which is exactly size bytes.
    // With size 16, piece 3 is fifteen digits ending in 3, then "\n". The 64-byte buffer bounds
    // size.
    std::snprintf(piece, sizeof piece, "%0*zu\n", static_cast<int>(size - 1), i);
    bytes += piece;
  }
  return bytes;
}

std::string statusText(const Status& status) {
  // Same role as errorText for a Status: error() is called only on a failure.
  return status ? std::string("<no error>") : status.error().message();
}

class PrefetchTest : public ServerTest {
 protected:
  WrittenRelease writeRelease(const std::vector<testsupport::ReleaseFile>& files, size_t chunkSize) {
    // Every release here is signed by seed 3, and chunkSize sets where files are cut.
    return testsupport::writeRelease(www(), files, TestKey::fromSeed(3),
                                     {.chunkSize = chunkSize});
  }
  std::map<std::string, int> requestsPerPath(const testsupport::TestServer& server, size_t count) {
    // Counts the logged requests by path once count of them are in, so any count above 1 shows a
    // duplicate fetch.
    std::map<std::string, int> perPath;
    for (const auto& request : server.waitForRequests(count)) ++perPath[request.path];
    return perPath;
  }
  // Builds a chunk's URL path from the same relative path that the release writer used for its
  // digest.
  static std::string urlPath(const std::string& digest) {
    return "/" + testsupport::chunkRelativePath(digest);
  }
};

TEST_F(PrefetchTest, MoreMissingChunksThanTheQueueHoldsAreAllFetchedOnce) {
  const size_t chunks = 1100;  // beyond the queue's 1024
  // Twice 1100 files: kept in memory where possible, since a disk removes them slowly.
  testsupport::TempDir files("zorv-many-chunks", testsupport::memoryBackedTempParent());
  // The chunk cache also goes into the memory-backed directory. TearDown restores the saved
  // setting.
  settings::cacheDir = (files / "cache").string();
  WrittenRelease release = testsupport::writeRelease(
      files / "www", {{"big.bin", numberedBytes(chunks, 16)}}, TestKey::fromSeed(3),
      {.chunkSize = 16});
  // With chunkSize equal to the 16-byte pieces, each piece is its own chunk: 1100 distinct
  // digests.
  ASSERT_EQ(release.chunks.size(), chunks);
  NginxServer server((files / "www").string());
  settings::baseURL = server.baseURL();

  ChunkSet need = collectMissingChunks(entriesOf(release));
  EXPECT_EQ(need.size(), chunks);
  Status fetched = prefetchChunks(need);
  ASSERT_TRUE(fetched) << statusText(fetched);

  for (const auto& [digest, bytes] : release.chunks) {
    ASSERT_EQ(testsupport::readFile(chunkPath(digest)), bytes) << digest;
  }
  auto perPath = requestsPerPath(server, chunks);
  EXPECT_EQ(perPath.size(), chunks);
  for (const auto& [path, count] : perPath) EXPECT_EQ(count, 1) << path;
  // After the prefetch every chunk is at its path, so nothing is collected again.
  EXPECT_TRUE(collectMissingChunks(entriesOf(release)).empty());
}

TEST_F(PrefetchTest, ChunkSharedByTwoFilesIsFetchedOnce) {
  const std::string shared = "shared chunk....";
  // Every piece is 16 bytes. The shared piece appears once in a and twice in b, so five chunk
  // references come down to three distinct digests.
  WrittenRelease release = writeRelease(
      {{"a.bin", shared + "only in a......."}, {"b.bin", "only in b......." + shared + shared}},
      16);
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  ChunkSet need = collectMissingChunks(entriesOf(release));
  EXPECT_EQ(need, (ChunkSet{testsupport::sha256Hex(shared), testsupport::sha256Hex("only in a......."),
                            testsupport::sha256Hex("only in b.......")}));
  ASSERT_TRUE(prefetchChunks(need));
  auto perPath = requestsPerPath(server, 3);
  EXPECT_EQ(perPath.size(), 3u);
  EXPECT_EQ(perPath[urlPath(testsupport::sha256Hex(shared))], 1);
}

TEST_F(PrefetchTest, PresentChunksAreNeitherCollectedNorFetched) {
  WrittenRelease release = writeRelease({{"f.bin", numberedBytes(6, 16)}}, 16);
  std::vector<std::string> digests;
  for (const auto& chunk : release.files[0].chunks) digests.push_back(chunk.sha256);
  // Anything at a chunk path counts as present: a file of other bytes, a directory.
  testsupport::writeFile(chunkPath(digests[0]), "other bytes");
  fs::create_directories(chunkPath(digests[1]));
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  ChunkSet need = collectMissingChunks(entriesOf(release));
  EXPECT_EQ(need, (ChunkSet{digests[2], digests[3], digests[4], digests[5]}));
  // Present by the time the prefetch runs: counted as finished, not fetched.
  testsupport::writeFile(chunkPath(digests[2]), release.chunks.at(digests[2]));
  // Only digests 3 to 5 are fetched: 0 and 1 were never collected, and 2 appeared before the
  // prefetch ran.
  ASSERT_TRUE(prefetchChunks(need));

  auto perPath = requestsPerPath(server, 3);
  EXPECT_EQ(perPath, (std::map<std::string, int>{
                         {urlPath(digests[3]), 1}, {urlPath(digests[4]), 1}, {urlPath(digests[5]), 1}}));
  // Bytes already at a chunk path are not checked or replaced.
  EXPECT_EQ(testsupport::readFile(chunkPath(digests[0])), "other bytes");
}

TEST_F(PrefetchTest, FailedChunkIsTheReturnedError) {
  WrittenRelease release = writeRelease({{"f.bin", numberedBytes(4, 16)}}, 16);
  const std::string failing = release.files[0].chunks[2].sha256;
  FaultServer server(www().string(), {.paths = {{urlPath(failing), {{"status", 404}}}}});
  settings::baseURL = server.baseURL();

  // The third chunk answers 404, and the prefetch returns that GET's error.
  Status fetched = prefetchChunks(collectMissingChunks(entriesOf(release)));
  EXPECT_EQ(statusText(fetched), "GET " + server.url(urlPath(failing)) + ": 404 Not Found");
  // Nothing is left at the failed chunk's path.
  EXPECT_FALSE(fs::exists(chunkPath(failing)));
}

// Connections are kept and reused across chunks: far fewer connections than chunks, over
// HTTP/2 (multiplexed) and over HTTP/1.1 (kept alive).
class ConnectionReuseTest : public PrefetchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionReuseTest, FarFewerConnectionsThanChunks) {
  const bool http2 = GetParam();
  if (http2) ZORV_SKIP_WITHOUT_HTTP2();
  const size_t chunks = 300;
  WrittenRelease release = writeRelease({{"f.bin", numberedBytes(chunks, 32)}}, 32);
  NginxServer server(www().string(), {.http2 = http2});
  settings::baseURL = server.baseURL();

  ASSERT_TRUE(prefetchChunks(collectMissingChunks(entriesOf(release))));
  auto logged = server.waitForRequests(chunks);
  ASSERT_EQ(logged.size(), chunks);
  for (const auto& request : logged) ASSERT_EQ(request.protocol, protocolName(http2));
  size_t connections = server.connections().size();
  RecordProperty("connections", static_cast<int>(connections));
  // 300 chunks allow at most 30 connections. RecordProperty above puts the actual count in the
  // test report.
  EXPECT_LE(connections * 10, chunks) << connections << " connections for " << chunks << " chunks";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ConnectionReuseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
