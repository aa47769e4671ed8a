/*
 * Exercises verify::verifyRelease and verify::reportText on a release published into a temporary
 * folder. Each parameterized case alters one part of the release or of the verify options. The
 * report must then count problems and name the expected finding, or count none and say "Result:
 * OK". Every case builds its own Release, with a fresh key, and a separate test checks an empty
 * folder.
 */
#include "verify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "publish.h"
#include "publisher_test_util.h"
#include "release_reader.h"
#include "signing.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A published release and a way to reach its parts.
struct Release {
  testsupport::TempDir temp{"zorv-verify"};
  std::string publicKey;

  Release() {
    EXPECT_TRUE(signing::initSodium().has_value());
    // generateKeyFile returns the public key text the verify options use; value() throws if no key
    // was made.
    publicKey = signing::generateKeyFile((temp / "key").string()).value();
    writeFile(temp / "game/data/a.bin", pubtest::randomBytes(1, 300000));
    writeFile(temp / "game/b.txt", "bee\n");
    publish::Options o;
    o.keyFile = (temp / "key").string();
    o.version = "1";
    o.gameDir = (temp / "game").string();
    o.releaseDir = dir().string();
    o.sizes = {4096, 16384, 65536};
    o.fallback = true;
    // The cases below alter manifest-1.json, its .sig, manifest.json, index.json and chunk files
    // in this published folder.
    auto summary = publish::publishRelease(o, {});
    EXPECT_TRUE(summary.has_value()) << summary.error().message();
  }

  fs::path dir() const { return temp / "release"; }
  fs::path chunk(size_t fileIndex, size_t chunkIndex) const {
    // Rereads the manifest on every call, so it reflects the current file. at() throws
    // std::out_of_range rather than building a path for a file or chunk that does not exist.
    const Manifest m = readManifest(readFile(dir() / "manifest-1.json")).value();
    const std::string& digest = m.Files.at(fileIndex).Chunks.at(chunkIndex).SHA256;
    // Chunks live under chunks/, in a subfolder named by the digest's first two characters.
    return dir() / "chunks" / digest.substr(0, 2) / digest;
  }
};

// Replaces manifest-1.json by `text`, signed with the release's own key.
void writeSignedManifest(Release& r, const std::string& text) {
  auto key = signing::loadKeyFile((r.temp / "key").string());
  ASSERT_TRUE(key.has_value());
  // The signature covers the exact new text, so the signature check passes and the later reading
  // or safety checks decide the finding.
  writeFile(r.dir() / "manifest-1.json", text);
  writeFile(r.dir() / "manifest-1.sig", key->signBase64(text) + "\n");
}

void flipByte(const fs::path& path, size_t at) {
  std::string bytes = readFile(path);
  // XOR with 0x20 flips exactly one bit, so the content always changes; at() throws if the file is
  // not longer than `at`.
  bytes.at(at) ^= 0x20;
  writeFile(path, bytes);
}

struct TamperCase {
  const char* name;
  // Runs after publishing and before verifying, and may change the files, the options or both.
  std::function<void(Release&, verify::Options&)> tamper;
  const char* finding;  // empty: the release is good
};

class VerifyRelease : public ::testing::TestWithParam<TamperCase> {};

TEST_P(VerifyRelease, FindsWhatIsWrong) {
  Release release;
  // The third field is the version that OneVersionIsGood sets to "1"; here it stays empty.
  verify::Options options{release.dir().string(), release.publicKey, "", false};
  GetParam().tamper(release, options);
  const verify::Report report = verify::verifyRelease(options, {});
  const std::string text = verify::reportText(options, report);
  // An empty finding means the case must pass with no problems at all.
  if (std::string(GetParam().finding).empty()) {
    EXPECT_EQ(report.problems, 0) << text;
    EXPECT_NE(text.find("Result: OK"), std::string::npos) << text;
  } else {
    EXPECT_GT(report.problems, 0) << text;
    EXPECT_NE(text.find(GetParam().finding), std::string::npos) << text;
    EXPECT_NE(text.find("Result: FAILED"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyRelease,
    ::testing::Values(
        TamperCase{"UntouchedReleaseIsGood", [](Release&, verify::Options&) {}, ""},
        TamperCase{"OneVersionIsGood", [](Release&, verify::Options& o) { o.version = "1"; }, ""},
        TamperCase{"TamperedManifest",
                   [](Release& r, verify::Options&) { flipByte(r.dir() / "manifest-1.json", 40); },
                   "manifest-1.json: the signature does not match"},
        TamperCase{"ManifestWithAnAddedSpace",
                   [](Release& r, verify::Options&) {
                     // A trailing space leaves the JSON's meaning unchanged but changes the bytes,
                     // and the signature is checked over the bytes.
                     writeFile(r.dir() / "manifest.json",
                               readFile(r.dir() / "manifest.json") + " ");
                   },
                   "manifest.json: the signature does not match"},
        TamperCase{"OtherPublicKey",
                   [](Release&, verify::Options& o) {
                     // A well-formed key that did not sign this release.
                     o.publicKey = "Z9uxUjuwF7v0E0lKy7uhYPSsCz5DNGRHpQQZnFkjScM=";
                   },
                   "the signature does not match"},
        TamperCase{"SignedButUnreadableManifest",
                   [](Release& r, verify::Options&) {
                     // Signed with the right key, but "size" is a string, which the updater's
                     // reader rejects.
                     writeSignedManifest(r, R"({"version":"1","files":[{"path":"a","size":"5"}]})");
                   },
                   "manifest-1.json: does not read under the updater's rules"},
        TamperCase{"SignedManifestLeavingTheInstallFolder",
                   [](Release& r, verify::Options&) {
                     // Signed and readable, but a path climbing out of the install folder fails
                     // the safety check.
                     writeSignedManifest(r, R"({"version":"1","files":[{"path":"../evil.dll"}]})");
                   },
                   "manifest-1.json: the updater would refuse it"},
        TamperCase{"MissingSignature",
                   [](Release& r, verify::Options&) { fs::remove(r.dir() / "manifest-1.sig"); },
                   "manifest-1.sig"},
        TamperCase{"MissingChunk", [](Release& r, verify::Options&) { fs::remove(r.chunk(1, 3)); },
                   "is missing"},
        TamperCase{"CorruptedChunk",
                   [](Release& r, verify::Options&) { flipByte(r.chunk(1, 1), 100); },
                   "is damaged"},
        TamperCase{"TruncatedChunk",
                   [](Release& r, verify::Options&) {
                     // Cutting the chunk to its first two bytes must be reported as damage, not as
                     // a missing file.
                     const std::string bytes = readFile(r.chunk(0, 0));
                     writeFile(r.chunk(0, 0), bytes.substr(0, 2));
                   },
                   "is damaged"},
        TamperCase{
            "IndexNamesAMissingRelease",
            [](Release& r, verify::Options&) {
              // The index now points only at manifest-2.json, which was never published.
              writeFile(
                  r.dir() / "index.json",
                  R"({"latest":"2","releases":[{"version":"2","manifest":"manifest-2.json"}]})");
            },
            "manifest-2.json"},
        TamperCase{"UnreadableIndex",
                   [](Release& r, verify::Options&) {
                     // "releases" must be an array; a string fails the reader.
                     writeFile(r.dir() / "index.json", R"({"latest":"1","releases":"all"})");
                   },
                   "index.json does not read under the updater's rules"},
        TamperCase{"BadPublicKeyText",
                   [](Release&, verify::Options& o) { o.publicKey = "not base64"; }, "--pubkey"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyReleaseFolder, WithNothingToCheckFails) {
  // An empty folder holds neither an index nor a manifest, and the report must call that a
  // failure.
  testsupport::TempDir empty("zorv-verify");
  verify::Options options{empty.str(), "Z9uxUjuwF7v0E0lKy7uhYPSsCz5DNGRHpQQZnFkjScM=", "", false};
  const verify::Report report = verify::verifyRelease(options, {});
  EXPECT_GT(report.problems, 0);
  EXPECT_NE(verify::reportText(options, report).find("nothing for the updater to use"),
            std::string::npos);
}

}  // namespace
