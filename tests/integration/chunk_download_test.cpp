// The download of one chunk against the scripted server: how many requests each kind of
// failure gets, the waits between them, what is left in the cache, and the HTTP/2 switch.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "chunk_store.h"
#include "http_client.h"
#include "server_test.h"
#include "test_release.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FaultServer;

namespace {

// Gives a printable message for both outcomes, so a failed assertion shows either the error or
// "<no error>".
template <class T>
std::string errorText(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error().message();
}

// Each mt19937 output is truncated to one char. Seed 1 and seed 2 therefore give different bytes,
// and so different digests, as the stream-reset cases need.
std::string pseudoRandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Lets a braced list of milliseconds be compared with waits_.millis().
std::vector<long long> ms(std::initializer_list<long long> values) { return values; }

struct ServedChunk {
  std::string digest;
  std::string bytes;
  // The digest's chunk path, used both to look up logged requests and as the key of a scripted
  // answer.
  std::string urlPath;  // "/chunks/xx/<digest>"
};

// waits_ records each pause between attempts in milliseconds, and it is empty when no retry
// happened.
class ChunkDownloadTest : public ServerTest {
 protected:
  // The default size of 200 KiB keeps every scripted cut, stall and reset offset (1 KiB to 100
  // KiB) inside the body.
  ServedChunk serveChunk(size_t size = 200 * 1024, unsigned seed = 1) {
    ServedChunk chunk;
    chunk.bytes = pseudoRandomBytes(size, seed);
    chunk.digest = testsupport::writeChunk(www(), chunk.bytes);
    chunk.urlPath = "/" + testsupport::chunkRelativePath(chunk.digest);
    return chunk;
  }

  // Cache layout: a shard folder named by the digest's first two characters, then the full digest.
  fs::path cachedPath(const std::string& digest) const {
    return fs::path(settings::cacheDir) / digest.substr(0, 2) / digest;
  }
  std::vector<std::string> cacheFiles() const { return testsupport::listFiles(settings::cacheDir); }

  Result<std::string> download(const std::string& digest) {
    return downloadChunkToCache(backgroundContext(), digest);
  }

  // Points settings::baseURL at the new server, so every later download goes there. A path mapped
  // to an array gets one entry per request in order; an empty object means a normal answer.
  // Setting http2 to false serves HTTP/1.1 only.
  std::unique_ptr<FaultServer> startServer(json paths, bool http2 = true) {
    auto server = std::make_unique<FaultServer>(
        www().string(), FaultServer::Options{.http2 = http2, .paths = std::move(paths)});
    settings::baseURL = server->baseURL();
    return server;
  }

  // The protocols of the requests for one path, in the order they arrived.
  std::vector<std::string> protocolsOf(const FaultServer& server, const std::string& path) {
    std::vector<std::string> protocols;
    for (const auto& request : server.requestsFor(path)) protocols.push_back(request.protocol);
    return protocols;
  }
};

TEST_F(ChunkDownloadTest, StoresVerifiedChunkUnderItsShard) {
  ServedChunk chunk = serveChunk();
  auto server = startServer(json::object());

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  EXPECT_EQ(*path, cachedPath(chunk.digest).string());
  EXPECT_EQ(testsupport::readFile(*path), chunk.bytes);
  EXPECT_EQ(cacheFiles(), (std::vector<std::string>{chunk.digest.substr(0, 2) + "/" + chunk.digest}));
  EXPECT_EQ(server->requestCount(chunk.urlPath), 1u);
  // A clean download requests once and never waits.
  EXPECT_TRUE(waits_.millis().empty());
}

TEST_F(ChunkDownloadTest, PresentChunkIsNeverFetched) {
  ServedChunk chunk = serveChunk();
  auto server = startServer(json::object());
  // Whatever stands at the chunk path counts: its content is not checked again.
  testsupport::writeFile(cachedPath(chunk.digest), "not the chunk's bytes");
  utimbuf old{978307200, 978307200};  // 2001-01-01
  ASSERT_EQ(utime(cachedPath(chunk.digest).c_str(), &old), 0);

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  EXPECT_EQ(*path, cachedPath(chunk.digest).string());
  EXPECT_EQ(testsupport::readFile(*path), "not the chunk's bytes");
  EXPECT_TRUE(server->requests().empty());
  auto modified = fs::last_write_time(*path);
  // A hit on a present chunk refreshes its modification time to now.
  EXPECT_GT(modified, fs::file_time_type::clock::now() - 1h) << "its times become the current time";
}

TEST_F(ChunkDownloadTest, NotFoundFailsAtOnceWithoutPartialFile) {
  ServedChunk chunk = serveChunk();
  auto server = startServer({{chunk.urlPath, {{"status", 404}}}});

  auto path = download(chunk.digest);
  // A 404 is final: one request, no wait, and no partial file left behind.
  EXPECT_EQ(errorText(path), "GET " + server->url(chunk.urlPath) + ": 404 Not Found");
  EXPECT_EQ(server->requestCount(chunk.urlPath), 1u);
  EXPECT_TRUE(waits_.millis().empty());
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(ChunkDownloadTest, GatewayTimeoutIsRequestedThreeTimes) {
  ServedChunk chunk = serveChunk();
  auto server = startServer({{chunk.urlPath, {{"status", 504}}}});

  auto path = download(chunk.digest);
  EXPECT_EQ(errorText(path), "GET " + server->url(chunk.urlPath) + ": 504 Gateway Timeout");
  auto logged = server->requestsFor(chunk.urlPath);
  EXPECT_EQ(logged.size(), 3u);
  // Three requests with two waits between them, 400 ms and then 1600 ms. The returned error is the
  // last 504.
  EXPECT_EQ(waits_.millis(), ms({400, 1600}));
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(ChunkDownloadTest, GatewayTimeoutThenSuccess) {
  ServedChunk chunk = serveChunk();
  // The first request gets 504 and the second a normal answer, so only the first wait is recorded.
  auto server = startServer({{chunk.urlPath, json::array({{{"status", 504}}, json::object()})}});

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  EXPECT_EQ(testsupport::readFile(*path), chunk.bytes);
  EXPECT_EQ(server->requestCount(chunk.urlPath), 2u);
  EXPECT_EQ(waits_.millis(), ms({400}));
  EXPECT_EQ(cacheFiles().size(), 1u);
}

TEST_F(ChunkDownloadTest, WrongBytesFailOnceAndLeaveNothing) {
  ServedChunk chunk = serveChunk();
  auto server = startServer({{chunk.urlPath, {{"corrupt", true}}}});

  auto path = download(chunk.digest);
  // Corrupted bytes are not requested again, and the rejected download leaves nothing in the
  // cache.
  EXPECT_EQ(errorText(path), "chunk hash mismatch");
  EXPECT_EQ(server->requestCount(chunk.urlPath), 1u);
  EXPECT_TRUE(waits_.millis().empty());
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(ChunkDownloadTest, CapitalDigestNeverMatches) {
  ServedChunk chunk = serveChunk();
  std::string upper = chunk.digest;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The bytes are served from the capitalised path, yet the check still fails: a capitalised
  // digest never matches the bytes it names.
  testsupport::writeFile(www() / testsupport::chunkRelativePath(upper), chunk.bytes);
  auto server = startServer(json::object());

  auto path = download(upper);
  EXPECT_EQ(errorText(path), "chunk hash mismatch");
  EXPECT_EQ(server->requestCount("/" + testsupport::chunkRelativePath(upper)), 1u);
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(ChunkDownloadTest, EmptyChunkIsStoredAsEmptyFile) {
  ServedChunk chunk = serveChunk(0);
  auto server = startServer(json::object());

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  // A zero-byte chunk succeeds and is kept as an empty file.
  EXPECT_EQ(fs::file_size(*path), 0u);
}

TEST_F(ChunkDownloadTest, TrailingSlashesOfBaseURLAreDropped) {
  ServedChunk chunk = serveChunk(100);
  auto server = startServer(json::object());
  // Two trailing slashes on the base still yield the single-slash chunk path that the server logs.
  settings::baseURL = server->baseURL() + "//";

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  EXPECT_EQ(server->requestCount(chunk.urlPath), 1u);
}

TEST_F(ChunkDownloadTest, RefusedConnectionFailsOnceWithoutWait) {
  ServedChunk chunk = serveChunk(100);
  // The port has no listener, so the connection is refused: it is not retried and is classed as
  // neither a time-out nor an HTTP/2 error.
  settings::baseURL = "https://localhost:" + std::to_string(testsupport::unusedPort());

  auto path = download(chunk.digest);
  ASSERT_FALSE(path);
  EXPECT_FALSE(isTimeoutErr(&path.error())) << path.error().message();
  EXPECT_FALSE(isHTTP2InternalErr(&path.error())) << path.error().message();
  EXPECT_TRUE(waits_.millis().empty()) << "a refused connection is not tried again";
  EXPECT_TRUE(cacheFiles().empty());
}

// ---- failures while the body is read, over both protocols ----

class ChunkBodyFailureTest : public ChunkDownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChunkBodyFailureTest, BodyCutShortFailsOnceAndLeavesNothing) {
  const bool http2 = GetParam();
  // The HTTP/2 case is skipped when the build cannot use HTTP/2.
  if (http2) ZORV_SKIP_WITHOUT_HTTP2();
  ServedChunk chunk = serveChunk();
  // The server closes the connection after 1000 body bytes.
  auto server = startServer({{chunk.urlPath, {{"cut", 1000}}}}, http2);

  auto path = download(chunk.digest);
  ASSERT_FALSE(path);
  // A connection closed early is neither a time-out nor a stream's internal error.
  EXPECT_FALSE(isTimeoutErr(&path.error())) << path.error().message();
  EXPECT_FALSE(isHTTP2InternalErr(&path.error())) << path.error().message();
  // A single request, made over the parameter's protocol.
  EXPECT_EQ(protocolsOf(*server, chunk.urlPath), std::vector<std::string>{protocolName(http2)});
  EXPECT_TRUE(waits_.millis().empty());
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_P(ChunkBodyFailureTest, TimeoutWhileBodyIsReadRetriesWithFreshPartialFile) {
  const bool http2 = GetParam();
  if (http2) ZORV_SKIP_WITHOUT_HTTP2();
  ServedChunk chunk = serveChunk();
  // A 1 s limit against a 30 s stall makes the first attempt time out partway through the body.
  settings::requestTimeLimitMs = 1000;
  // Half the body, then a pause far beyond the time limit; the second answer is whole.
  auto server = startServer(
      {{chunk.urlPath,
        json::array({{{"stall", {{"after", 100 * 1024}, {"seconds", 30}}}}, json::object()})}},
      http2);
  std::vector<std::string> filesDuringWait;
  // Captures the cache during the pause before the retry, to show the timed-out attempt's partial
  // file was removed before the wait.
  waits_.onWait([&](std::chrono::milliseconds) { filesDuringWait = cacheFiles(); });

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  EXPECT_EQ(testsupport::readFile(*path), chunk.bytes);
  EXPECT_EQ(waits_.millis(), ms({400}));
  EXPECT_TRUE(filesDuringWait.empty()) << "the partial file of the timed-out attempt remained: "
                                       << testing::PrintToString(filesDuringWait);
  EXPECT_EQ(protocolsOf(*server, chunk.urlPath).size(), 2u);
  EXPECT_EQ(cacheFiles().size(), 1u);
}

TEST_P(ChunkBodyFailureTest, TimeoutOnEveryAttemptReturnsTheLastTimeout) {
  const bool http2 = GetParam();
  if (http2) ZORV_SKIP_WITHOUT_HTTP2();
  ServedChunk chunk = serveChunk();
  // Every attempt stalls after 1000 bytes, so all three time out and the last time-out is
  // returned, after the same 400 ms and 1600 ms waits as for a 504.
  settings::requestTimeLimitMs = 300;
  auto server =
      startServer({{chunk.urlPath, {{"stall", {{"after", 1000}, {"seconds", 30}}}}}}, http2);

  auto path = download(chunk.digest);
  ASSERT_FALSE(path);
  EXPECT_TRUE(isTimeoutErr(&path.error())) << path.error().message();
  EXPECT_EQ(server->requestCount(chunk.urlPath), 3u);
  EXPECT_EQ(waits_.millis(), ms({400, 1600}));
  EXPECT_TRUE(cacheFiles().empty());
}

// Names the instances Http1 and Http2 instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Protocols, ChunkBodyFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// ---- HTTP/2 stream resets ----

class StreamResetTest : public ChunkDownloadTest {
 protected:
  void SetUp() override {
    ChunkDownloadTest::SetUp();
    // Skipping in SetUp covers every stream-reset case at once.
    ZORV_SKIP_WITHOUT_HTTP2();
  }
};

// A reset before any headers is retried once over HTTP/1.1, and the client keeps HTTP/2 off
// afterwards. The later chunk is therefore requested over HTTP/1.1 only.
TEST_F(StreamResetTest, ResetBeforeHeadersTurnsHttp2OffForLaterRequests) {
  ServedChunk chunk = serveChunk(200 * 1024, 1);
  ServedChunk later = serveChunk(200 * 1024, 2);
  auto server = startServer(
      {{chunk.urlPath, json::array({{{"reset", "before_headers"}}, json::object()})}});

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  EXPECT_EQ(testsupport::readFile(*path), chunk.bytes);
  EXPECT_FALSE(httpClient().http2Enabled());
  EXPECT_EQ(waits_.millis(), ms({400}));
  EXPECT_EQ(protocolsOf(*server, chunk.urlPath),
            (std::vector<std::string>{"HTTP/2.0", "HTTP/1.1"}));

  auto laterPath = download(later.digest);
  ASSERT_TRUE(laterPath) << errorText(laterPath);
  EXPECT_EQ(protocolsOf(*server, later.urlPath), std::vector<std::string>{"HTTP/1.1"});
}

TEST_F(StreamResetTest, ResetAfterPartOfBodyIsRetriedAndKeepsHttp2) {
  ServedChunk chunk = serveChunk();
  // A reset after 50 KiB of body is retried over HTTP/2, which stays on. The partial file is
  // already gone during the wait.
  auto server = startServer({{chunk.urlPath, json::array({{{"reset", 50 * 1024}}, json::object()})}});
  std::vector<std::string> filesDuringWait;
  waits_.onWait([&](std::chrono::milliseconds) { filesDuringWait = cacheFiles(); });

  auto path = download(chunk.digest);
  ASSERT_TRUE(path) << errorText(path);
  EXPECT_EQ(testsupport::readFile(*path), chunk.bytes);
  EXPECT_TRUE(httpClient().http2Enabled());
  EXPECT_EQ(waits_.millis(), ms({400}));
  EXPECT_TRUE(filesDuringWait.empty()) << testing::PrintToString(filesDuringWait);
  EXPECT_EQ(protocolsOf(*server, chunk.urlPath),
            (std::vector<std::string>{"HTTP/2.0", "HTTP/2.0"}));
}

// A reset on every attempt uses all three requests, is reported as an HTTP/2 internal error, and
// leaves HTTP/2 enabled, since the resets came after headers.
TEST_F(StreamResetTest, ResetErrorNamesStreamAndInternalError) {
  ServedChunk chunk = serveChunk();
  auto server = startServer({{chunk.urlPath, {{"reset", 10 * 1024}}}});

  auto path = download(chunk.digest);
  ASSERT_FALSE(path);
  EXPECT_TRUE(isHTTP2InternalErr(&path.error())) << path.error().message();
  EXPECT_EQ(server->requestCount(chunk.urlPath), 3u);
  EXPECT_EQ(waits_.millis(), ms({400, 1600}));
  EXPECT_TRUE(httpClient().http2Enabled());
  EXPECT_TRUE(cacheFiles().empty());
}

}  // namespace
