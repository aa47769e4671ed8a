/*
 * Tests selfUpdateIfNeeded, which decides whether the updater must replace itself. It compares
 * settings::updaterVersion with the self version after trimming and ignoring case, and falls back
 * to the running executable's digest when a version is blank. When an update is needed, it prints
 * the reason, prefetches uncached self chunks, and assembles the self entry into a ".new" file
 * under the stage directory. The result is then checked against the self digest. The fixture pins
 * the local version to "1.0.3" and restores it afterwards.
 */
#include <gtest/gtest.h>

#include "chunk_store.h"
#include "digest.h"
#include "platform.h"
#include "self_update.h"
#include "unit_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::baseURL = "https://127.0.0.1:9";  // unreachable: nothing may be downloaded
    savedVersion_ = settings::updaterVersion;
    settings::updaterVersion = "1.0.3";
  }
  void TearDown() override { settings::updaterVersion = savedVersion_; }

  // Uses the digest of the running test binary, so the equality case needs no fixed value.
  static std::string runningExeDigest() { return *fileSHA256(*platform::executablePath()); }

  Manifest manifestWithSelf(const std::string& version, const std::string& digest,
                            std::vector<Chunk> chunks = {}, std::string fileDigest = "") {
    Manifest m;
    m.Files.push_back(FileEntry{"data/a.bin", 1, "00", {}, ""});
    m.Files.push_back(FileEntry{"_self/Zorv-Updater.exe", 1, fileDigest.empty() ? digest : fileDigest,
                                std::move(chunks), ""});
    m.Self = SelfInfo{version, "_SELF\\zorv-updater.exe", digest, 1};
    return m;
  }

  Chunk cached(const std::string& bytes) {
    std::string h = sha256Hex(bytes);
    unit::writeFile(chunkPath(h), bytes);
    return Chunk{h, static_cast<int64_t>(bytes.size())};
  }

  unit::ScratchWorkingDirectories scratch_;
  std::string savedVersion_;
};

}  // namespace

TEST_F(SelfUpdate, NothingToDoWithoutACompleteSelfRecord) {
  Manifest none;
  Manifest emptyPath = manifestWithSelf("9.9", "ab");
  emptyPath.Self->Path = "";
  Manifest emptyDigest = manifestWithSelf("9.9", "");
  // With no self record, or an empty path or digest, nothing is printed and the result reports no
  // update.
  for (const Manifest* m : {&none, &emptyPath, &emptyDigest}) {
    CaptureStdout();
    auto r = selfUpdateIfNeeded(*m);
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->updated);
  }
}

TEST_F(SelfUpdate, AnUnknownSelfPathFailsEvenWhenVersionsAgree) {
  Manifest m = manifestWithSelf("1.0.3", "ab");
  m.Self->Path = "_self/other.exe";
  auto r = selfUpdateIfNeeded(m);
  ASSERT_FALSE(r);
  // The self path is looked up before versions are compared, so an unknown path fails even at the
  // same version.
  EXPECT_EQ(r.error().message(), "self.path \"_self/other.exe\" not found in manifest files");
}

TEST_F(SelfUpdate, VersionsEqualUpToBlanksAndCaseMeanNothingToDo) {
  settings::updaterVersion = "1.0.3-Beta";
  CaptureStdout();
  auto r = selfUpdateIfNeeded(manifestWithSelf("  1.0.3-beta\t", "ab"));
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->updated);
}

TEST_F(SelfUpdate, ABlankVersionLetsTheDigestDecide) {
  std::string own = runningExeDigest();
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  CaptureStdout();
  // A blank remote version moves the decision to the digest, compared here in any case.
  auto same = selfUpdateIfNeeded(manifestWithSelf("   ", upper));
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->updated);

  // An empty local version also falls back to the digest.
  settings::updaterVersion = "";
  CaptureStdout();
  auto differs = selfUpdateIfNeeded(manifestWithSelf("2.0", "0123456789abcdef0123", {Chunk{sha256Hex("x"), 1}}));
  std::string out = GetCapturedStdout();
  ASSERT_FALSE(differs);  // the chunk cannot be fetched from the unreachable server
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "Self-update required by hash: current " + own.substr(0, 12) + " != remote 0123456789ab\n");
  // The prefetch line appears because the chunk is not cached.
  EXPECT_NE(out.find("Prefetch self chunks: 1\n"), std::string::npos) << out;
}

TEST_F(SelfUpdate, ShortDigestsAreShownWhole) {
  EXPECT_EQ(shortDigest("abc"), "abc");
  EXPECT_EQ(shortDigest("0123456789abcdef"), "0123456789ab");
}

TEST_F(SelfUpdate, TheNewBuildMustMatchTheSelfDigest) {
  Chunk c = cached("new updater build");
  std::string fileDigest = sha256Hex("new updater build");
  std::string otherDigest = sha256Hex("a different build");
  CaptureStdout();
  auto r = selfUpdateIfNeeded(manifestWithSelf("2.0.0", otherDigest, {c}, fileDigest));
  std::string out = GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "self new exe hash mismatch: got " + fileDigest + " want " + otherDigest);
  // The chunk is already cached, so no prefetch line is printed.
  EXPECT_EQ(out, "Self-update required by version: current 1.0.3 -> remote 2.0.0\n");  // no prefetch line
  // The ".new" file stays in the stage dir after the mismatch, at Self.Path with its backslash
  // turned into a slash.
  EXPECT_TRUE(unit::fs::exists(settings::stageDir + "/_SELF/zorv-updater.exe.new"));
}

TEST_F(SelfUpdate, AnUpperCaseFileDigestFailsTheAssembly) {
  Chunk c = cached("build");
  std::string digest = sha256Hex("build");
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  CaptureStdout();
  auto r = selfUpdateIfNeeded(manifestWithSelf("2.0.0", digest, {c}, upper));
  GetCapturedStdout();
  ASSERT_FALSE(r);
  // The file entry's digest is compared case-sensitively during assembly, so the upper-case copy
  // fails before the self digest is checked.
  EXPECT_EQ(r.error().message(), "self assemble hash mismatch: _self/Zorv-Updater.exe");
}
