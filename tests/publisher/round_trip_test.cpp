// Releases made by zorv-publish, served by nginx over HTTPS and installed by the real updater:
// the first run installs the game byte for byte, the next version travels as its new chunks.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>

#include "publisher_test_util.h"
#include "release_reader.h"
#include "subprocess.h"
#include "temp_dir.h"
#include "test_servers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A zorv-publish key file for the key pair whose seed is 32 bytes of `seed`.
std::string keyFileText(unsigned char seed) {
  // Filling the seed with one repeated byte gives the same key pair on every run.
  unsigned char seedBytes[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seedBytes), std::end(seedBytes), seed);
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(publicKey, secretKey, seedBytes);
  auto base64 = [](const unsigned char* data, size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
    // last character is dropped.
    out.resize(out.size() - 1);
    return out;
  };
  // The text is a header line followed by a "public" line and a "secret" line, each holding base64
  // text and ending in a newline.
  return "ZORV-PUBLISH ED25519 SECRET KEY v1\npublic " + base64(publicKey, sizeof publicKey) +
         "\nsecret " + base64(secretKey, sizeof secretKey) + "\n";
}

// Digests of the chunks the updater installs into the game folder (not those under _self).
std::set<std::string> gameChunks(const fs::path& manifestFile) {
  // An unreadable manifest fails the expectation, and value_or then yields an empty set instead of
  // throwing.
  auto manifest = readManifest(readFile(manifestFile));
  EXPECT_TRUE(manifest.has_value());
  std::set<std::string> digests;
  for (const auto& file : manifest.value_or(Manifest{}).Files) {
    // Entries under _self/ are not installed into the game folder, as expectInstalled checks.
    if (file.Path.starts_with("_self/")) continue;
    for (const auto& chunk : file.Chunks) digests.insert(chunk.SHA256);
  }
  return digests;
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    writeFile(keyFile(), keyFileText(0x6B));
    // The key file is left readable and writable by its owner only.
    fs::permissions(keyFile(), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(install());
    fs::create_directories(temp_ / "tmp");
    // Sizes total 5694313 bytes (1500000 + 3 MiB + 1 MiB + 9 + 0). The order matters because the
    // test later edits files_[1], the 3 MiB map.
    files_ = {{"Game.exe", pubtest::randomBytes(1, 1500000)},
              {"data/maps/level1.pak", pubtest::randomBytes(2, 3 << 20)},
              {"data/maps/level2.pak", pubtest::randomBytes(3, 1 << 20)},
              {"data/text/readme.txt", "Welcome!\n"},
              {"empty.dat", ""}};
    writeGame();
    // This file is passed as the --self file of every release this fixture publishes.
    writeFile(temp_ / "build/zorv-updater", pubtest::randomBytes(4, 300000));
  }

  fs::path keyFile() const { return temp_ / "publisher.key"; }
  fs::path game() const { return temp_ / "game-source"; }
  fs::path release() const { return temp_ / "release"; }
  fs::path install() const { return temp_ / "installed"; }

  void writeGame() {
    for (const auto& [path, bytes] : files_) writeFile(game() / path, bytes);
  }

  void publish(const std::string& version) {
    // SOURCE_DATE_EPOCH fixes the time the tools record, and the chunk size options range from 16K
    // to 256K.
    const auto run = testsupport::runProcess(
        {.argv = {ZORV_PUBLISH_EXE, "publish", "--key", keyFile().string(), "--version", version,
                  "--self", (temp_ / "build/zorv-updater").string(), "--self-version", "1.0.3",
                  "--min-size", "16K", "--avg-size", "64K", "--max-size", "256K", game().string(),
                  release().string()},
         .environment = {{"SOURCE_DATE_EPOCH", "1700000000"}}});
    ASSERT_EQ(run.exitCode, 0) << run.describe();
  }

  testsupport::ProcessResult runUpdater() {
    // The updater runs inside the install folder, with its temporary files under the test
    // directory, and trusts the test CA for HTTPS. Both proxy variables are removed (a nullopt
    // value unsets a variable), so it reaches the local server directly.
    return testsupport::runProcess(
        {.argv = {ZORV_ROUND_TRIP_UPDATER},
         .workingDirectory = install().string(),
         .environment = {{"TMPDIR", (temp_ / "tmp").string()},
                         {"SSL_CERT_FILE", testsupport::testCA().caCertificate},
                         {"HTTPS_PROXY", std::nullopt},
                         {"https_proxy", std::nullopt}},
         .timeout = 120s});
  }

  // Chunk requests the server logged since `from`, and the body bytes it sent for them.
  std::pair<std::multiset<std::string>, int64_t> chunkTraffic(size_t from) const {
    std::multiset<std::string> digests;
    int64_t bytes = 0;
    // Calls waitForRequests with a zero count and zero wait to take the log gathered so far;
    // `from` skips requests already counted.
    const auto requests = server_->waitForRequests(0, 0ms);
    for (size_t i = from; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (!r.path.starts_with("/chunks/")) continue;
      // The digest is the last path segment, so "/chunks/ab/abcdef" gives "abcdef"; the multiset
      // keeps repeated fetches visible.
      digests.insert(r.path.substr(r.path.rfind('/') + 1));
      // body_bytes_sent counts as 0 when a log entry lacks it.
      bytes += r.raw.value("body_bytes_sent", int64_t{0});
    }
    return {digests, bytes};
  }

  void expectInstalled() {
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of file
    // content.
    for (const auto& [path, bytes] : files_)
      EXPECT_TRUE(readFile(install() / path) == bytes) << path << " differs";
    // The updater's own file must not end up in the game folder.
    EXPECT_FALSE(fs::exists(install() / "_self"));
  }

  int64_t gameBytes() const {
    int64_t total = 0;
    for (const auto& file : files_) total += static_cast<int64_t>(file.second.size());
    return total;
  }

  // Members are destroyed in reverse order, so the server stops before the temporary directory
  // goes.
  testsupport::TempDir temp_{"zorv-round-trip"};
  std::vector<std::pair<std::string, std::string>> files_;
  std::unique_ptr<testsupport::NginxServer> server_;
};

TEST(RoundTripKey, MatchesTheKeyBuiltIntoTheUpdater) {
  const std::string text = keyFileText(0x6B);
  // Ties seed 0x6B to ZORV_ROUND_TRIP_PUBLIC_KEY, the key the updater is built with; changing one
  // without the other breaks the round trip.
  EXPECT_NE(text.find("public " ZORV_ROUND_TRIP_PUBLIC_KEY "\n"), std::string::npos);
}

TEST_F(RoundTrip, InstallsTheReleaseThenFetchesOnlyTheNewChunks) {
  publish("1");
  // The server starts only after the first publish and serves the release folder on
  // ZORV_ROUND_TRIP_PORT.
  server_ = std::make_unique<testsupport::NginxServer>(
      release().string(), testsupport::NginxServer::Options{.port = ZORV_ROUND_TRIP_PORT});

  const auto first = runUpdater();
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  EXPECT_EQ(testsupport::splitLines(first.out).back(), "Update done ✓") << first.out;
  expectInstalled();
  const auto v1 = gameChunks(release() / "manifest-1.json");
  const auto [firstDigests, firstBytes] = chunkTraffic(0);
  EXPECT_EQ(std::set<std::string>(firstDigests.begin(), firstDigests.end()), v1);
  // Equal sizes of the multiset and the set mean no digest was fetched twice.
  EXPECT_EQ(firstDigests.size(), v1.size()) << "a chunk travelled twice";
  // Counting the requests now lets the second run's traffic be measured from this point on.
  const size_t requestsAfterFirst = server_->waitForRequests(0, 0ms).size();
  EXPECT_GE(firstBytes, gameBytes()) << "the first run fetches the whole game";

  // Version 2: 100 bytes inserted in the middle of the biggest file (0.002% of the game).
  std::string& level1 = files_[1].second;
  // The insert sits at offset 1 MiB, a third of the way into the file. The test then expects at
  // most two new chunks and under a tenth of the game's bytes on the wire.
  level1.insert(1 << 20, pubtest::randomBytes(5, 100));
  writeGame();
  publish("2");
  const auto second = runUpdater();
  ASSERT_EQ(second.exitCode, 0) << second.describe();
  // Only level1.pak may be reported as updated, right before the closing line.
  EXPECT_NE(second.out.find("update: data/maps/level1.pak\nUpdate done ✓\n"), std::string::npos)
      << second.out;
  expectInstalled();

  const auto v2 = gameChunks(release() / "manifest-2.json");
  std::set<std::string> added;
  // std::set keeps both ranges sorted, as set_difference requires; added holds the chunks of
  // version 2 that version 1 lacked.
  std::set_difference(v2.begin(), v2.end(), v1.begin(), v1.end(),
                      std::inserter(added, added.end()));
  const auto [secondDigests, secondBytes] = chunkTraffic(requestsAfterFirst);
  EXPECT_EQ(std::set<std::string>(secondDigests.begin(), secondDigests.end()), added);
  EXPECT_EQ(secondDigests.size(), added.size());
  EXPECT_LE(added.size(), 2u);
  // With 5694313 game bytes, the second run may send at most 569431 bytes of chunk bodies.
  EXPECT_LT(secondBytes * 10, gameBytes()) << secondBytes << " of " << gameBytes() << " bytes";
}

}  // namespace
