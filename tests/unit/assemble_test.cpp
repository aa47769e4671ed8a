/*
 * Tests that build an installed file from cached chunks and check the outcome on disk. The fixture
 * points the server at an unreachable address, so a chunk that is not in the cache cannot be
 * fetched. `cached` writes each chunk at its digest path, and `entry` takes the file's size and
 * digest from the expected whole text rather than from the chunks, so a test can make the two
 * disagree. Each test then checks the installed content or the error text. It also checks that no
 * "<path>.part" file is left under settings::stageDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "assemble.h"
#include "chunk_store.h"
#include "digest.h"
#include "unit_support.h"

namespace {

class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::baseURL = "https://127.0.0.1:9";  // nothing listens: every chunk must be cached
    // The working directory is emplaced only after scratch_ exists, which is why it is held in an
    // optional; `installed` reads paths relative to scratch_.dir().
    game_.emplace(scratch_.dir().path());
    (void)unit::fs::create_directories(scratch_.dir().path());
  }

  // Puts a chunk in the cache and returns its record.
  Chunk cached(const std::string& bytes) {
    std::string h = sha256Hex(bytes);
    unit::writeFile(chunkPath(h), bytes);
    // The recorded size is the byte count, so "alpha-" gives 6.
    return Chunk{h, static_cast<int64_t>(bytes.size())};
  }

  FileEntry entry(const std::string& path, std::vector<Chunk> chunks, const std::string& whole) {
    // Size and digest describe `whole`, not the chunk list. A test can therefore pass chunks that
    // do not add up to the declared content.
    return FileEntry{path, static_cast<int64_t>(whole.size()), sha256Hex(whole), std::move(chunks), ""};
  }

  std::string installed(const std::string& path) { return unit::readFile(scratch_.dir() / path); }

  unit::ScratchWorkingDirectories scratch_;
  std::optional<unit::WorkingDirectory> game_;
};

}  // namespace

TEST_F(Assembly, InstallsChunksInOrderIntoNewFolders) {
  Chunk a = cached("alpha-"), b = cached("beta-");
  // A chunk may appear more than once, and chunks are written in list order: 6 + 5 + 6 bytes give
  // the 17-byte "alpha-beta-alpha-".
  ASSERT_TRUE(assembleAndReplace(entry("data/maps/m.bin", {a, b, a}, "alpha-beta-alpha-")));
  EXPECT_EQ(installed("data/maps/m.bin"), "alpha-beta-alpha-");
  // The staging file sits under settings::stageDir at the entry's relative path plus ".part", and
  // it must be gone after success.
  EXPECT_FALSE(unit::fs::exists(settings::stageDir + "/data/maps/m.bin.part"));
}

TEST_F(Assembly, EmptyChunkListGivesAnEmptyFileOnlyForTheEmptyDigest) {
  // With no chunks the assembled content is empty, so this succeeds only because the declared
  // digest is the digest of "".
  ASSERT_TRUE(assembleAndReplace(entry("empty.dat", {}, "")));
  EXPECT_TRUE(unit::fs::exists(scratch_.dir() / "empty.dat"));
  EXPECT_EQ(unit::fs::file_size(scratch_.dir() / "empty.dat"), 0u);

  // Same empty chunk list, but the digest is of "not empty", so the hash check fails.
  FileEntry wrong = entry("other.dat", {}, "not empty");
  auto result = assembleAndReplace(wrong);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "file other.dat hash mismatch");
}

TEST_F(Assembly, MismatchLeavesTheInstalledFileAndNoPartialFile) {
  unit::writeFile(scratch_.dir() / "data/a.pak", "old");
  Chunk c = cached("new");
  FileEntry fe = entry("data/a.pak", {c}, "new");
  // Upper-casing the hex digest is enough to fail, so the digest comparison here is
  // case-sensitive.
  for (char& ch : fe.SHA256) ch = static_cast<char>(std::toupper(ch));
  auto result = assembleAndReplace(fe);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "file data/a.pak hash mismatch");
  EXPECT_EQ(installed("data/a.pak"), "old");
  EXPECT_FALSE(unit::fs::exists(settings::stageDir + "/data/a.pak.part"));
}

TEST_F(Assembly, TruncatesALeftoverPartialFile) {
  // A 1000-byte leftover is longer than the new content. Installing exactly "fresh" shows the part
  // file is truncated rather than written over in place.
  unit::writeFile(settings::stageDir + "/a.bin.part", std::string(1000, 'z'));
  Chunk c = cached("fresh");
  ASSERT_TRUE(assembleAndReplace(entry("a.bin", {c}, "fresh")));
  EXPECT_EQ(installed("a.bin"), "fresh");
}

TEST_F(Assembly, ReplacesAReadOnlyInstalledFile) {
  const std::string dst = scratch_.dir() / "ro.bin";
  unit::writeFile(dst, "old");
  chmod(dst.c_str(), 0444);
  unit::RecordedSleep sleep;
  // While ro.bin still lacks the owner write bit, every rename or remove is refused as access
  // denied. Success therefore means the owner write bit was restored before the final rename or
  // remove went through.
  unit::FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    struct stat st {};
    if ((op == "rename" || op == "remove") && ::stat(dst.c_str(), &st) == 0 && (st.st_mode & 0200) == 0)
      return unit::accessDenied(dst);
    return std::nullopt;
  });
  Chunk c = cached("new");
  ASSERT_TRUE(assembleAndReplace(entry("ro.bin", {c}, "new")));
  EXPECT_EQ(installed("ro.bin"), "new");
}

TEST_F(Assembly, AFailedRenameKeepsTheOldFile) {
  unit::writeFile(scratch_.dir() / "keep.bin", "old");
  unit::FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    // Every rename fails with an error that is not a sharing violation, and assembleAndReplace
    // passes that error through unchanged.
    if (op == "rename") return Error("rename: Input/output error");
    return std::nullopt;
  });
  Chunk c = cached("new");
  auto result = assembleAndReplace(entry("keep.bin", {c}, "new"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "rename: Input/output error");
  EXPECT_EQ(installed("keep.bin"), "old");
  EXPECT_FALSE(unit::fs::exists(settings::stageDir + "/keep.bin.part"));
}

TEST_F(Assembly, AMissingChunkThatCannotBeFetchedFailsCleanly) {
  // This chunk was never cached, and the fetch from the unreachable server fails. The error names
  // the "/chunks/" URL, and neither a part file nor an installed file is created.
  Chunk missing{sha256Hex("nowhere"), 7};
  auto result = assembleAndReplace(entry("x.bin", {missing}, "nowhere"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("/chunks/"), std::string::npos) << result.error().message();
  EXPECT_FALSE(unit::fs::exists(settings::stageDir + "/x.bin.part"));
  EXPECT_FALSE(unit::fs::exists(scratch_.dir() / "x.bin"));
}

TEST_F(Assembly, AssembleToPathUsesItsOwnMismatchMessage) {
  Chunk c = cached("exe bytes");
  // assembleToPath writes to a caller-given path instead of replacing an installed file. Its
  // mismatch message names the entry path under its own prefix.
  const std::string out = settings::stageDir + "/_self/u.exe.new";
  ASSERT_TRUE(assembleToPath(entry("_self/u.exe", {c}, "exe bytes"), out));
  EXPECT_EQ(unit::readFile(out), "exe bytes");

  FileEntry bad = entry("_self/u.exe", {c}, "something else");
  auto result = assembleToPath(bad, out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "self assemble hash mismatch: _self/u.exe");
  EXPECT_FALSE(unit::fs::exists(out + ".part"));
}
