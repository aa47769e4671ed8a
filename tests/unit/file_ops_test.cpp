/*
 * Tests the error classifiers and the retrying file operations. FaultyFileSystem injects an error
 * for a named operation ("remove", "rename", "openRead") and counts calls. RecordedSleep collects
 * the back-off waits in milliseconds, and the tests assert on those waits. The expected schedules
 * start at the given base and double after each failure up to 32 times the base, with one wait per
 * failed attempt.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_ops.h"
#include "unit_support.h"

using namespace std::chrono_literals;
using unit::FaultyFileSystem;

TEST(Classifiers, ReadTheWholeTextInAnyCase) {
  Error none;
  struct Case {
    std::string text;
    bool sharing, denied, crossDevice;
  } cases[] = {
      {"open x: The process cannot access the file because it is being used by another process.", true, false, false},
      {"open x: The process cannot access the file because another process has locked a portion of the file.", true, false, false},
      {"remove x: ACCESS IS DENIED.", false, true, false},
      {"remove x: Permission denied", false, true, false},
      {"rename a b: The system cannot move the file to a different disk drive.", false, false, true},
      {"rename a b: Invalid cross-device link", false, false, true},
      {"open /games/permission denied/x: No such file or directory", false, true, false},
      {"open x: No such file or directory", false, false, false},
  };
  // Each classifier looks for its phrase anywhere in the message, in any case. A path that merely
  // contains "permission denied" therefore counts as a denial, while a plain not-found counts as
  // nothing.
  for (const Case& c : cases) {
    Error e(c.text);
    EXPECT_EQ(isSharingViolation(&e), c.sharing) << c.text;
    EXPECT_EQ(isAccessDenied(&e), c.denied) << c.text;
    EXPECT_EQ(isCrossDeviceError(&e), c.crossDevice) << c.text;
  }
  // A null error pointer is never classified as anything.
  EXPECT_FALSE(isSharingViolation(nullptr));
  EXPECT_FALSE(isAccessDenied(nullptr));
  EXPECT_FALSE(isCrossDeviceError(nullptr));
}

TEST(RetryRemove, MissingFileIsRemovedWithoutWaiting) {
  unit::ScratchDir dir;
  unit::RecordedSleep sleep;
  // Removing a path that does not exist counts as success, with no attempt retried.
  EXPECT_TRUE(retryRemove(dir / "nothing/here", 10, 50ms));
  EXPECT_TRUE(sleep.waits().empty());
}

TEST(RetryRemove, ClearsReadOnlyAfterAccessDenial) {
  unit::ScratchDir dir;
  const std::string file = dir / "ro.bin";
  unit::writeFile(file, "x");
  chmod(file.c_str(), 0444);
  unit::RecordedSleep sleep;
  int denials = 0;
  FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    // Windows refuses to delete a read-only file; POSIX does not, so the denial is injected
    // for as long as the file is still read-only.
    struct stat st {};
    // The denial lasts only while the owner write bit is clear, so the count shows how many
    // removes ran before read-only was cleared.
    if (op == "remove" && ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0200) == 0) {
      ++denials;
      return unit::accessDenied(file);
    }
    return std::nullopt;
  });
  EXPECT_TRUE(retryRemove(file, 10, 50ms));
  EXPECT_EQ(denials, 1);
  // One denial, then one 50 ms wait, then the write bit is cleared and the retried remove
  // succeeds.
  EXPECT_EQ(sleep.waits(), (std::vector<long long>{50}));
  EXPECT_FALSE(unit::fs::exists(file));
}

TEST(RetryRemove, GivesUpOnAPersistentSharingViolationAfterTheFullSchedule) {
  unit::ScratchDir dir;
  const std::string file = dir / "locked.bin";
  unit::writeFile(file, "x");
  unit::RecordedSleep sleep;
  FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "remove") return unit::sharingViolation(file);
    return std::nullopt;
  });
  auto removed = retryRemove(file, 10, 50ms);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(isSharingViolation(&removed.error()));
  // The wait doubles from 50 to 1600 ms and then stays there. 50+100+200+400+800+1600 = 3150, plus
  // 4 × 1600 = 9550 over the 10 attempts.
  EXPECT_EQ(sleep.waits(), (std::vector<long long>{50, 100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600}));
  EXPECT_EQ(sleep.total(), 9550);
}

TEST(RetryRemove, OtherFailuresEndAtOnce) {
  unit::ScratchDir dir;
  unit::RecordedSleep sleep;
  FaultyFileSystem faulty([&](const std::string& op, const std::string& p) -> std::optional<Error> {
    if (op == "remove") return Error("remove " + p + ": The filename, directory name, or volume label syntax is incorrect.");
    return std::nullopt;
  });
  EXPECT_FALSE(retryRemove(dir / "bad?name", 10, 50ms));
  // An error that is neither a sharing violation nor a denial ends after a single call, with no
  // wait.
  EXPECT_EQ(faulty.calls("remove"), 1);
  EXPECT_TRUE(sleep.waits().empty());
}

TEST(RetryRename, ReplacesAnExistingDestination) {
  unit::ScratchDir dir;
  unit::writeFile(dir / "new", "new");
  unit::writeFile(dir / "old", "old");
  // Renaming onto an existing file replaces it and leaves no source behind.
  ASSERT_TRUE(retryRename(dir / "new", dir / "old", 30, 50ms));
  EXPECT_EQ(unit::readFile(dir / "old"), "new");
  EXPECT_FALSE(unit::fs::exists(dir / "new"));
}

TEST(RetryRename, ClearsAReadOnlyDestinationAndRetries) {
  unit::ScratchDir dir;
  const std::string dst = dir / "game.pak";
  unit::writeFile(dir / "new", "new");
  unit::writeFile(dst, "old");
  chmod(dst.c_str(), 0444);
  unit::RecordedSleep sleep;
  FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    struct stat st {};
    if (op == "rename" && ::stat(dst.c_str(), &st) == 0 && (st.st_mode & 0200) == 0)
      return unit::accessDenied(dst);
    return std::nullopt;
  });
  ASSERT_TRUE(retryRename(dir / "new", dst, 30, 50ms));
  EXPECT_EQ(unit::readFile(dst), "new");
  // A single 50 ms wait between the denied rename and the one that succeeds after read-only is
  // cleared.
  EXPECT_EQ(sleep.waits(), (std::vector<long long>{50}));
}

TEST(RetryRename, MovesByCopyingAtOnceAcrossVolumes) {
  unit::ScratchDir dir;
  const std::string staged = dir / "staged";
  const std::string dst = dir / "game.pak";
  unit::writeFile(staged, "new content");
  unit::writeFile(dst, "a much longer old content that must not survive in part");
  unit::RecordedSleep sleep;
  FaultyFileSystem faulty([&](const std::string& op, const std::string& from) -> std::optional<Error> {
    // Only the move out of the staging folder crosses volumes; the copy lands beside dst.
    if (op == "rename" && from == staged) return unit::differentDrive(dst);
    return std::nullopt;
  });
  ASSERT_TRUE(retryRename(staged, dst, 30, 50ms));
  EXPECT_EQ(unit::readFile(dst), "new content");
  EXPECT_FALSE(unit::fs::exists(staged));
  EXPECT_EQ(faulty.calls("rename"), 2);
  EXPECT_TRUE(sleep.waits().empty());
  // Only game.pak remains: the staged source and any temporary copy are both gone.
  EXPECT_EQ(std::distance(unit::fs::directory_iterator(dir.path()), unit::fs::directory_iterator()), 1);
}

TEST(RetryRename, PersistentSharingViolationKeepsTheOldFile) {
  unit::ScratchDir dir;
  const std::string dst = dir / "game.pak";
  unit::writeFile(dir / "staged", "new");
  unit::writeFile(dst, "old");
  unit::RecordedSleep sleep;
  FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "rename") return unit::sharingViolation(dst);
    return std::nullopt;
  });
  auto renamed = retryRename(dir / "staged", dst, 30, 50ms);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(isSharingViolation(&renamed.error()));
  // 41.55 s of renames, then the copying move, whose own rename waits 10, 20 and 40 ms.
  EXPECT_EQ(sleep.total(), 41550 + 70);
  EXPECT_EQ(unit::readFile(dst), "old");
  EXPECT_TRUE(unit::fs::exists(dir / "staged"));
  // The failed copying move removes its ".zorv-copy" temporary beside dst.
  EXPECT_FALSE(unit::fs::exists(dst + ".zorv-copy"));
}

TEST(OpenWithRetry, MissingFileFailsAtOnce) {
  unit::ScratchDir dir;
  unit::RecordedSleep sleep;
  auto opened = openWithRetry(dir / "missing", 20, 25ms);
  ASSERT_FALSE(opened);
  // Not-found carries ErrorMark::notFound and is not retried.
  EXPECT_TRUE(opened.error().hasMark(ErrorMark::notFound));
  EXPECT_TRUE(sleep.waits().empty());
}

TEST(OpenWithRetry, WaitsOutASharingViolation) {
  unit::ScratchDir dir;
  const std::string file = dir / "chunk";
  unit::writeFile(file, "x");
  unit::RecordedSleep sleep;
  int refusals = 3;
  FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op == "openRead" && refusals-- > 0) return unit::sharingViolation(file);
    return std::nullopt;
  });
  EXPECT_TRUE(openWithRetry(file, 20, 25ms));
  // Three refusals give three doubling waits from 25 ms before the fourth open succeeds.
  EXPECT_EQ(sleep.waits(), (std::vector<long long>{25, 50, 100}));
}

TEST(OpenWithRetry, GivesUpAfterTwentyAttempts) {
  unit::ScratchDir dir;
  unit::RecordedSleep sleep;
  FaultyFileSystem faulty([&](const std::string& op, const std::string& p) -> std::optional<Error> {
    if (op == "openRead") return unit::sharingViolation(p);
    return std::nullopt;
  });
  EXPECT_FALSE(openWithRetry(dir / "chunk", 20, 25ms));
  EXPECT_EQ(faulty.calls("openRead"), 20);
  // 25 doubling to 800 is six waits totalling 1575. Then 14 × 800 = 11200, for 12775 over 20
  // waits.
  EXPECT_EQ(sleep.total(), 12775);
}

TEST(MoveFileCrossDevice, ReplacesContentAndRemovesSource) {
  unit::ScratchDir dir;
  unit::writeFile(dir / "src", "short");
  unit::writeFile(dir / "dst", "much longer old content");
  ASSERT_TRUE(moveFileCrossDevice(dir / "src", dir / "dst"));
  // The shorter source fully replaces the longer destination, with no old bytes left at the end.
  EXPECT_EQ(unit::readFile(dir / "dst"), "short");
  EXPECT_FALSE(unit::fs::exists(dir / "src"));
}

TEST(MoveFileCrossDevice, AFailedCopyLeavesTheDestinationWhole) {
  unit::ScratchDir dir;
  unit::writeFile(dir / "src", "new");
  unit::writeFile(dir / "dst", "old");
  FaultyFileSystem faulty([&](const std::string& op, const std::string&) -> std::optional<Error> {
    // Every rename fails, so the temporary copy cannot be moved into place. dst keeps "old", src
    // keeps "new" and the ".zorv-copy" file is removed.
    if (op == "rename") return Error("rename: No space left on device");
    return std::nullopt;
  });
  EXPECT_FALSE(moveFileCrossDevice(dir / "src", dir / "dst"));
  EXPECT_EQ(unit::readFile(dir / "dst"), "old");
  EXPECT_EQ(unit::readFile(dir / "src"), "new");
  EXPECT_FALSE(unit::fs::exists(dir / "dst.zorv-copy"));
}

TEST(RemoveReadOnly, OnlyAddsTheOwnerWriteBit) {
  unit::ScratchDir dir;
  const std::string file = dir / "f";
  unit::writeFile(file, "x");
  chmod(file.c_str(), 0444);
  EXPECT_TRUE(removeReadOnly(file));
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Mode 0444 becomes 0644: only the owner write bit is added.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A path that does not exist is reported as success.
  EXPECT_TRUE(removeReadOnly(dir / "missing/f"));
}
