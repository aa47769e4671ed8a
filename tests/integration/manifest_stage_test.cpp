// The manifest stage against real HTTPS servers: which documents are fetched in which order,
// the fallback rules and their error texts, status texts over both protocols, redirects, gzip,
// and the forms of signature and key that verify or fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http_client.h"
#include "manifest_stage.h"
#include "server_test.h"
#include "test_release.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FaultServer;
using testsupport::NginxServer;
using testsupport::ReleaseOptions;
using testsupport::TestKey;
using testsupport::WrittenRelease;

namespace {

// Yields "<no error>" when the result holds a value, so an expected error text can be compared on
// every row, and error() is called only on a failure.
template <class T>
std::string errorText(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error().message();
}

// A function-local static built once from seed 7. Every test here signs and verifies with this one
// key, so seeds 8 and 9 stand for keys that must fail.
const TestKey& releaseKey() {
  static const TestKey key = TestKey::fromSeed(7);
  return key;
}

// Keeps the paths of the logged requests in logged order, so the order of fetches can be compared
// as a single vector.
std::vector<std::string> pathsOf(const std::vector<testsupport::LoggedRequest>& requests) {
  std::vector<std::string> paths;
  for (const auto& request : requests) paths.push_back(request.path);
  return paths;
}

// Both helpers below sign with releaseKey(), so any release they write verifies against
// releaseKey().publicKeyBase64().
class ManifestStageTest : public ServerTest {
 protected:
  // The unversioned release "1.0" (manifest.json and manifest.sig).
  WrittenRelease writeFallbackRelease(const fs::path& root) {
    // One file, data/a.bin. The overload below writes into the document root; this one lets a test
    // place the release elsewhere, as the redirect test does under releases/1.0.
    return testsupport::writeRelease(root, {{"data/a.bin", "fallback bytes"}}, releaseKey(),
                                     ReleaseOptions{.version = "1.0"});
  }
  WrittenRelease writeFallbackRelease() { return writeFallbackRelease(www()); }

  // The release "2.0" as "manifest-2.0.json"/".sig", without an index.
  WrittenRelease writeVersionedRelease() {
    // writeIndex is false, so index.json exists only when a test writes it. Each test then decides
    // whether an index is present and which release it names.
    return testsupport::writeRelease(www(), {{"data/a.bin", "release two"}, {"b.txt", "b"}},
                                     releaseKey(),
                                     ReleaseOptions{.version = "2.0", .label = "2.0",
                                                    .writeIndex = false});
  }
};

TEST_F(ManifestStageTest, MissingIndexFallsBackToManifestJson) {
  // Skips when an earlier test in this process turned HTTP/2 off, because the protocol is checked
  // on each logged request below.
  ZORV_SKIP_WITHOUT_HTTP2();
  WrittenRelease fallback = writeFallbackRelease();
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  // The fetched bytes must equal the written manifest byte for byte, because the signature in
  // sigB64 covers exactly those bytes.
  auto fetched = fetchVersionedManifest();
  ASSERT_TRUE(fetched) << errorText(fetched);
  EXPECT_EQ(fetched->manifestName, "manifest.json");
  EXPECT_EQ(fetched->manifestBytes, fallback.manifestBytes);
  EXPECT_EQ(fetched->sigB64, fallback.signatureText);
  // Checks the signature against the base64 public key before the manifest is read.
  auto manifest = verifyAndReadManifest(*fetched, releaseKey().publicKeyBase64());
  ASSERT_TRUE(manifest) << errorText(manifest);
  EXPECT_EQ(manifest->Version, "1.0");

  // Three requests: the index that answers 404, then the fallback manifest and its signature.
  auto logged = server.waitForRequests(3);
  EXPECT_EQ(pathsOf(logged),
            (std::vector<std::string>{"/index.json", "/manifest.json", "/manifest.sig"}));
  // The size is asserted only after the path comparison, so a missing request still prints every
  // path before logged[0] is indexed.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].status, 404);
  for (const auto& request : logged) EXPECT_EQ(request.protocol, "HTTP/2.0") << request.path;
}

// Each row is an index that the client accepts as naming 2.0. Key case is ignored, "Releases":null
// is accepted, a repeated key keeps the later value, and unknown keys are skipped.
TEST_F(ManifestStageTest, UsableIndexSelectsItsRelease) {
  writeFallbackRelease();
  WrittenRelease versioned = writeVersionedRelease();
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  const std::vector<std::pair<std::string, std::string>> indexes = {
      {"plain", R"({"latest":"2.0","releases":[]})"},
      {"keys in other letter case", R"({"LATEST":"2.0","Releases":null})"},
      {"repeated key, the later stands", R"({"latest":"1.0","Latest":"2.0"})"},
      {"added keys", R"({"latest":"2.0","mirror":{"x":[1,2]},"releases":[{"version":"2.0",)"
                     R"("manifest":"m","created_at":"now","extra":true}]})"},
  };
  for (const auto& [name, index] : indexes) {
    SCOPED_TRACE(name);
    // The same running server serves each row, because nginx reads index.json from disk on each
    // request.
    testsupport::writeFile(www() / "index.json", index);
    auto fetched = fetchVersionedManifest();
    ASSERT_TRUE(fetched) << errorText(fetched);
    EXPECT_EQ(fetched->manifestName, "manifest-2.0.json");
    EXPECT_EQ(fetched->manifestBytes, versioned.manifestBytes);
    EXPECT_EQ(fetched->sigB64, versioned.signatureText);
    auto manifest = verifyAndReadManifest(*fetched, releaseKey().publicKeyBase64());
    ASSERT_TRUE(manifest) << errorText(manifest);
    EXPECT_EQ(manifest->Version, "2.0");
  }
  // Each row costs exactly three requests: the index, manifest-2.0.json and manifest-2.0.sig. Four
  // rows give 12.
  EXPECT_EQ(server.waitForRequests(3 * indexes.size()).size(), 3 * indexes.size());
  EXPECT_EQ(server.requestCount("/manifest.json"), 0u);
}

// Each index below is rejected as a whole. The rejected cases are a leading byte order mark, text
// after the value, a wrong type, and an empty or absent latest. The client then falls back to the
// unprefixed manifest.json even where the index names 2.0.
TEST_F(ManifestStageTest, UnusableIndexSelectsFallbackWithoutPrefix) {
  WrittenRelease fallback = writeFallbackRelease();
  writeVersionedRelease();
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  // Each of these names release 2.0 or none, but none of them is usable.
  const std::vector<std::pair<std::string, std::string>> indexes = {
      {"not JSON", "this is not json"},
      {"empty latest", R"({"latest":"","releases":[]})"},
      {"no latest", R"({"releases":[]})"},
      {"latest is a number", R"({"latest":2,"releases":[]})"},
      {"releases is a text", R"({"latest":"2.0","releases":"2.0"})"},
      {"byte order mark", "\xEF\xBB\xBF{\"latest\":\"2.0\"}"},
      {"text after the value", R"({"latest":"2.0"} {})"},
      {"only null", "null"},
  };
  for (const auto& [name, index] : indexes) {
    SCOPED_TRACE(name);
    testsupport::writeFile(www() / "index.json", index);
    auto fetched = fetchVersionedManifest();
    ASSERT_TRUE(fetched) << errorText(fetched);
    EXPECT_EQ(fetched->manifestName, "manifest.json");
    EXPECT_EQ(fetched->manifestBytes, fallback.manifestBytes);

    // Without manifest.json the error is that GET's alone: the index was fetched.
    fs::rename(www() / "manifest.json", www() / "manifest.json.away");
    auto missing = fetchVersionedManifest();
    // Put back before the check, so the next row finds the fallback again.
    fs::rename(www() / "manifest.json.away", www() / "manifest.json");
    EXPECT_EQ(errorText(missing), "GET " + server.url("/manifest.json") + ": 404 Not Found");
  }
  // The versioned manifest is never requested, even for rows whose rejected index still names 2.0.
  EXPECT_EQ(server.requestCount("/manifest-2.0.json"), 0u);
}

// An index that names a missing release is an error of its own: the client does not fall back to
// manifest.json.
TEST_F(ManifestStageTest, IndexNamingMissingReleaseFailsWithoutFallback) {
  writeFallbackRelease();
  testsupport::writeIndex(www(), "3.0");
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  auto noManifest = fetchVersionedManifest();
  EXPECT_EQ(errorText(noManifest), "GET " + server.url("/manifest-3.0.json") + ": 404 Not Found");
  // Two requests, because the failed manifest ends the attempt before any signature is fetched.
  EXPECT_EQ(pathsOf(server.waitForRequests(2)),
            (std::vector<std::string>{"/index.json", "/manifest-3.0.json"}));

  // Any content will do, because fetchVersionedManifest does not verify. Writing it lets the fetch
  // reach the missing signature.
  testsupport::writeFile(www() / "manifest-3.0.json", "{}");
  auto noSignature = fetchVersionedManifest();
  EXPECT_EQ(errorText(noSignature), "GET " + server.url("/manifest-3.0.sig") + ": 404 Not Found");
  // Two requests from the first call plus three from the second make five, and none of them goes
  // to the fallback files.
  server.waitForRequests(5);
  EXPECT_EQ(server.requestCount("/manifest.json"), 0u);
  EXPECT_EQ(server.requestCount("/manifest.sig"), 0u);
}

// Both failures are joined in one text, the index first and then the fallback. No .sig request
// follows a failed manifest, so only two requests are made.
TEST_F(ManifestStageTest, MissingIndexAndManifestNameBothFailures) {
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  auto fetched = fetchVersionedManifest();
  EXPECT_EQ(errorText(fetched), "get index.json failed: GET " + server.url("/index.json") +
                                    ": 404 Not Found; fallback manifest.json failed: GET " +
                                    server.url("/manifest.json") + ": 404 Not Found");
  EXPECT_EQ(pathsOf(server.waitForRequests(2)),
            (std::vector<std::string>{"/index.json", "/manifest.json"}));
}

TEST_F(ManifestStageTest, UnreachableServerNamesBothFailures) {
  // Nothing listens on this port, so the connection errors have no fixed wording. The test checks
  // only the structure of the joined message.
  settings::baseURL = "https://localhost:" + std::to_string(testsupport::unusedPort());

  auto fetched = fetchVersionedManifest();
  std::string text = errorText(fetched);
  const std::string prefix = "get index.json failed: ";
  const std::string middle = "; fallback manifest.json failed: ";
  // rfind with start 0 is a starts-with test: it returns 0 only if the prefix sits at the very
  // start.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  size_t split = text.find(middle);
  ASSERT_NE(split, std::string::npos) << text;
  // The part before the separator must name the index URL, and the part after it the fallback URL.
  EXPECT_NE(text.substr(0, split).find("/index.json"), std::string::npos) << text;
  EXPECT_NE(text.substr(split).find("/manifest.json"), std::string::npos) << text;
}

// The index is missing here, yet the error carries no "get index.json failed" part. Once the
// fallback manifest is fetched, a failed signature GET is reported alone.
TEST_F(ManifestStageTest, MissingFallbackSignatureIsThatGetsError) {
  writeFallbackRelease();
  fs::remove(www() / "manifest.sig");
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  auto fetched = fetchVersionedManifest();
  EXPECT_EQ(errorText(fetched), "GET " + server.url("/manifest.sig") + ": 404 Not Found");
}

// ---- status texts, over HTTP/1.1 and HTTP/2 ----

class StatusTextTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

// Any status but 200 fails, including success codes such as 201 and 204, a 302 that names no
// target, and 304. The error text is the URL, the code and a reason phrase.
TEST_P(StatusTextTest, StatusOtherThan200FailsWithCodeAndReason) {
  const bool http2 = GetParam();
  if (http2) ZORV_SKIP_WITHOUT_HTTP2();
  struct Row {
    std::string path;
    json answer;
    std::string statusText;
  };
  std::vector<Row> rows = {
      {"/no-content", {{"status", 204}}, "204 No Content"},
      {"/created", {{"status", 201}, {"body", "made"}}, "201 Created"},
      {"/not-followed", {{"status", 302}}, "302 Found"},
      {"/not-modified", {{"status", 304}}, "304 Not Modified"},
      {"/forbidden", {{"status", 403}}, "403 Forbidden"},
      {"/missing", {{"status", 404}}, "404 Not Found"},
      {"/broken", {{"status", 500}}, "500 Internal Server Error"},
      {"/gateway", {{"status", 504}}, "504 Gateway Timeout"},
      // HTTP/1.1 carries the server's own reason phrase; HTTP/2 has none on the wire.
      {"/own-reason",
       {{"status", 404}, {"reason", "Gone Fishing"}},
       http2 ? "404 Not Found" : "404 Gone Fishing"},
  };
  json paths = json::object();
  // Each path maps to its answer spec, which FaultServer serves as that path's response.
  for (const Row& row : rows) paths[row.path] = row.answer;
  FaultServer server(www().string(), {.http2 = http2, .paths = paths});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // httpGetBytes is called directly, so these texts come from the HTTP client itself and not
    // from the manifest stage.
    auto body = httpGetBytes(server.url(row.path));
    EXPECT_EQ(errorText(body), "GET " + server.url(row.path) + ": " + row.statusText);
    auto logged = server.requestsFor(row.path);
    // One logged request per path, so none of these statuses is retried.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].protocol, protocolName(http2));
  }
}

// Bool() runs the suite once with false and once with true, and the lambda turns these into the
// name suffixes Http1 and Http2.
INSTANTIATE_TEST_SUITE_P(Protocols, StatusTextTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// The phrase nginx gives over HTTP/2 matches the FaultServer rows, since HTTP/2 sends no reason
// phrase on the wire.
TEST_F(ManifestStageTest, NotFoundOverNginxHttp2ReadsStandardPhrase) {
  ZORV_SKIP_WITHOUT_HTTP2();
  NginxServer server(www().string());
  auto body = httpGetBytes(server.url("/absent.json"));
  EXPECT_EQ(errorText(body), "GET " + server.url("/absent.json") + ": 404 Not Found");
  auto logged = server.waitForRequests(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].protocol, "HTTP/2.0");
}

// ---- redirects ----

TEST_F(ManifestStageTest, RedirectsAreFollowedToTheFinalBody) {
  // The release exists only under releases/1.0, so the root paths can answer only through the
  // redirects.
  WrittenRelease release = writeFallbackRelease(www() / "releases" / "1.0");
  // The manifest redirect uses FaultServer's default status and the signature redirect uses 301;
  // both must be followed.
  FaultServer server(www().string(),
                     {.paths = {{"/manifest.json", {{"redirect", "/releases/1.0/manifest.json"}}},
                                {"/manifest.sig",
                                 {{"redirect", "/releases/1.0/manifest.sig"}, {"status", 301}}}}});
  settings::baseURL = server.baseURL();

  auto fetched = fetchVersionedManifest();
  ASSERT_TRUE(fetched) << errorText(fetched);
  EXPECT_EQ(fetched->manifestName, "manifest.json");
  EXPECT_EQ(fetched->manifestBytes, release.manifestBytes);
  EXPECT_EQ(fetched->sigB64, release.signatureText);
  EXPECT_TRUE(verifyAndReadManifest(*fetched, releaseKey().publicKeyBase64()));
  // Each target is requested exactly once, so neither redirect is repeated.
  EXPECT_EQ(server.requestCount("/releases/1.0/manifest.json"), 1u);
  EXPECT_EQ(server.requestCount("/releases/1.0/manifest.sig"), 1u);
}

TEST_F(ManifestStageTest, FailureAfterRedirectNamesTheRequestedURL) {
  FaultServer server(www().string(), {.paths = {{"/moved", {{"redirect", "/gone"}}}}});
  auto body = httpGetBytes(server.url("/moved"));
  // The error names /moved, the URL that was asked for, even though the 404 came from /gone after
  // the redirect.
  EXPECT_EQ(errorText(body), "GET " + server.url("/moved") + ": 404 Not Found");
  EXPECT_EQ(server.requestCount("/gone"), 1u);
}

TEST_F(ManifestStageTest, TenthRedirectEndsTheRequest) {
  // /hop0 -> /hop1 -> ... -> /hop10, which answers.
  json paths = json::object();
  for (int i = 0; i < 10; ++i) {
    paths["/hop" + std::to_string(i)] = {{"redirect", "/hop" + std::to_string(i + 1)}};
  }
  paths["/hop10"] = {{"body", "arrived"}};
  FaultServer server(www().string(), {.paths = paths});

  // From /hop1 the chain has nine redirects, to /hop10, which is within the limit, so the body
  // arrives.
  auto nine = httpGetBytes(server.url("/hop1"));
  ASSERT_TRUE(nine) << errorText(nine);
  EXPECT_EQ(*nine, "arrived");

  // From /hop0 the chain has ten redirects, and the request ends without a body.
  auto ten = httpGetBytes(server.url("/hop0"));
  EXPECT_FALSE(ten);
  // /hop9 is requested once in each run. /hop10 is requested only by the first run, so the second
  // run stopped before following the tenth redirect.
  EXPECT_EQ(server.requestCount("/hop9"), 2u);
  EXPECT_EQ(server.requestCount("/hop10"), 1u) << "the tenth redirect must not be followed";
}

// ---- gzip ----

class GzipManifestTest : public ManifestStageTest, public ::testing::WithParamInterface<bool> {};

// The gzip-encoded manifest must come back as the plain bytes, because the signature covers the
// decoded manifest and not the compressed form.
TEST_P(GzipManifestTest, GzipEncodedManifestIsVerifiedAsDecodedBytes) {
  const bool http2 = GetParam();
  if (http2) ZORV_SKIP_WITHOUT_HTTP2();
  WrittenRelease release = writeFallbackRelease();
  FaultServer server(
      www().string(),
      {.http2 = http2, .paths = {{"/manifest.json", {{"file", "manifest.json"}, {"gzip", true}}}}});
  settings::baseURL = server.baseURL();

  auto fetched = fetchVersionedManifest();
  ASSERT_TRUE(fetched) << errorText(fetched);
  EXPECT_EQ(fetched->manifestBytes, release.manifestBytes);
  auto manifest = verifyAndReadManifest(*fetched, releaseKey().publicKeyBase64());
  ASSERT_TRUE(manifest) << errorText(manifest);
  EXPECT_EQ(manifest->Version, "1.0");

  auto logged = server.requestsFor("/manifest.json");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].protocol, protocolName(http2));
  // The client's Accept-Encoding header is logged, and it must offer gzip, or the server would
  // have no reason to compress.
  EXPECT_NE(logged[0].acceptEncoding.find("gzip"), std::string::npos)
      << "the client should ask for gzip: " << logged[0].acceptEncoding;
}

INSTANTIATE_TEST_SUITE_P(Protocols, GzipManifestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

TEST_F(ManifestStageTest, GzipFromNginxOverHttp2IsVerified) {
  ZORV_SKIP_WITHOUT_HTTP2();
  WrittenRelease release = writeVersionedRelease();
  // Writes an index naming 2.0, so the versioned files are fetched rather than the fallback.
  testsupport::writeIndex(www(), "2.0");
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  auto fetched = fetchVersionedManifest();
  ASSERT_TRUE(fetched) << errorText(fetched);
  EXPECT_EQ(fetched->manifestBytes, release.manifestBytes);
  auto manifest = verifyAndReadManifest(*fetched, releaseKey().publicKeyBase64());
  ASSERT_TRUE(manifest) << errorText(manifest);
  EXPECT_EQ(manifest->Version, "2.0");

  // All three requests are awaited before the manifest's own log entry is read.
  server.waitForRequests(3);
  auto logged = server.requestsFor("/manifest-2.0.json");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].protocol, "HTTP/2.0");
  // The logged Content-Encoding shows that nginx really compressed the file, so the decoding path
  // was used.
  EXPECT_EQ(logged[0].contentEncoding, "gzip");
}

// ---- signature and key forms ----

std::string breakLines(const std::string& text, size_t width, const std::string& lineEnd) {
  // Cuts the text into pieces of width characters joined by lineEnd, with none at either end. For
  // example, 88 characters at width 20 give pieces of 20, 20, 20, 20 and 8 with four line ends,
  // and empty text gives empty output.
  std::string out;
  for (size_t at = 0; at < text.size(); at += width) {
    if (at > 0) out += lineEnd;
    out += text.substr(at, width);
  }
  return out;
}

TEST_F(ManifestStageTest, SignatureForms) {
  WrittenRelease release = writeFallbackRelease();
  const std::string manifest = release.manifestBytes;
  const std::string canonical = releaseKey().signBase64(manifest);
  const std::string raw = releaseKey().sign(manifest);
  // A 64-byte signature in base64 is 22 groups of 4 characters, that is 88, with two '=' of
  // padding.
  ASSERT_EQ(canonical.size(), 88u);
  std::string oneByteChanged = manifest;
  // Turns the first "1.0" into "7.0", a change of exactly one byte.
  oneByteChanged[oneByteChanged.find("1.0")] = '7';
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  const std::string invalid = "manifest signature invalid";
  const std::string badBase64 = "bad manifest .sig (base64): ";
  struct Row {
    std::string name;
    std::string manifest;
    std::string signature;
    std::string error;  // empty: verifies
    bool errorIsPrefix = false;
  };
  // Line ends and white space around the text, or between lines, are accepted, but a blank inside
  // a line is a base64 error. Empty text and "\n" decode to zero bytes, so they fail as an invalid
  // signature and not as bad base64. A signature is checked before the manifest is parsed, so
  // unsigned text that is not JSON fails the signature check and never reaches the parse.
  const std::vector<Row> rows = {
      {"canonical", manifest, canonical, ""},
      {"line end after it", manifest, canonical + "\n", ""},
      {"CR LF after it", manifest, canonical + "\r\n", ""},
      {"white space around it", manifest, " \t" + canonical + " \n", ""},
      {"broken over lines", manifest, breakLines(canonical, 20, "\n") + "\n", ""},
      {"broken with CR LF", manifest, breakLines(canonical, 64, "\r\n") + "\r\n", ""},
      {"without closing =", manifest, canonical.substr(0, 86), badBase64, true},
      {"character outside the alphabet", manifest, "-" + canonical.substr(1), badBase64, true},
      {"blank inside", manifest, canonical.substr(0, 40) + " " + canonical.substr(40), badBase64,
       true},
      {"empty", manifest, "", invalid},
      {"only a line end", manifest, "\n", invalid},
      {"63 bytes", manifest, testsupport::base64(raw.substr(0, 63)), invalid},
      {"65 bytes", manifest, testsupport::base64(raw + "x"), invalid},
      {"another key's", manifest, TestKey::fromSeed(8).signBase64(manifest), invalid},
      {"manifest changed in one byte", oneByteChanged, canonical, invalid},
      {"manifest with a line end added", manifest + "\n", canonical, invalid},
      {"unsigned text that is not JSON", "not json at all", canonical, invalid},
      {"signed text that is not JSON", "not json at all",
       releaseKey().signBase64("not json at all"), "manifest parse: ", true},
      {"signed null", "null", releaseKey().signBase64("null"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both files are rewritten on the running server for each row, and read again on the next
    // fetch.
    testsupport::writeFile(www() / "manifest.json", row.manifest);
    testsupport::writeFile(www() / "manifest.sig", row.signature);
    auto fetched = fetchVersionedManifest();
    ASSERT_TRUE(fetched) << errorText(fetched);
    // The bytes must arrive unchanged, so any failure in a row comes from verification and not
    // from the fetch.
    ASSERT_EQ(fetched->manifestBytes, row.manifest);
    auto read = verifyAndReadManifest(*fetched, releaseKey().publicKeyBase64());
    if (row.error.empty()) {
      EXPECT_TRUE(read) << errorText(read);
    } else if (row.errorIsPrefix) {
      std::string text = errorText(read);
      // This is a starts-with test. The next line requires some cause text after the prefix.
      EXPECT_EQ(text.rfind(row.error, 0), 0u) << text;
      EXPECT_GT(text.size(), row.error.size()) << "the cause is missing: " << text;
    } else {
      EXPECT_EQ(errorText(read), row.error);
    }
  }
}

TEST_F(ManifestStageTest, SignedNullReadsAsEmptyRelease) {
  // Writes "null" and its signature under the fallback names, with no index.
  testsupport::writeSigned(www(), "manifest.json", "manifest.sig", "null", releaseKey());
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();

  auto fetched = fetchVersionedManifest();
  ASSERT_TRUE(fetched) << errorText(fetched);
  auto manifest = verifyAndReadManifest(*fetched, releaseKey().publicKeyBase64());
  ASSERT_TRUE(manifest) << errorText(manifest);
  EXPECT_EQ(manifest->Version, "");
  EXPECT_TRUE(manifest->Files.empty());
  // A signed JSON null reads as a release with no version, no files and no Self entry.
  EXPECT_FALSE(manifest->Self.has_value());
}

TEST_F(ManifestStageTest, KeyForms) {
  writeFallbackRelease();
  NginxServer server(www().string());
  settings::baseURL = server.baseURL();
  // One fetch serves every row, since only the key passed to verification varies.
  auto fetched = fetchVersionedManifest();
  ASSERT_TRUE(fetched) << errorText(fetched);

  const std::string key = releaseKey().publicKeyBase64();
  // A 32-byte key in base64 is 44 characters, one '=' included.
  ASSERT_EQ(key.size(), 44u);
  struct Row {
    std::string name;
    std::string key;
    std::string error;  // empty: verifies
    bool errorIsPrefix = false;
  };
  // White space around the key is accepted. The empty key decodes to zero bytes, so it fails on
  // length and not as bad base64. A well-formed key of the wrong signer fails only at the
  // signature check.
  const std::vector<Row> rows = {
      {"the signer's", key, ""},
      {"white space around it", "\n " + key + " \r\n", ""},
      {"a wrong key", TestKey::fromSeed(9).publicKeyBase64(), "manifest signature invalid"},
      {"not base64", "not a key!", "load pubkey: ", true},
      {"31 bytes", testsupport::base64(std::string(31, '\x01')),
       "load pubkey: bad pubkey length: 31"},
      {"empty", "", "load pubkey: bad pubkey length: 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = verifyAndReadManifest(*fetched, row.key);
    if (row.error.empty()) {
      EXPECT_TRUE(read) << errorText(read);
    } else if (row.errorIsPrefix) {
      std::string text = errorText(read);
      EXPECT_EQ(text.rfind(row.error, 0), 0u) << text;
      // The text must go on past the prefix, so the base64 cause is reported.
      EXPECT_GT(text.size(), row.error.size()) << text;
    } else {
      EXPECT_EQ(errorText(read), row.error);
    }
  }
}

}  // namespace
