/*
 * Tests the path helpers: lexical cleaning and joining, the parent directory, the "_self" prefix
 * check, path equality that ignores case and separator, argument lookup and directory creation.
 */
#include <gtest/gtest.h>

#include "paths.h"
#include "unit_support.h"

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/./b/../c", "a/c"}, {"/x//y/", "/x/y"}, {"../a", "../a"}, {"/../a", "/a"},
      {"", "."},             {"a/..", "."},       {"./", "."},
  };
  // Cleaning is lexical: ".." is kept at the start of a relative path, dropped at the root, and an
  // empty result becomes ".".
  for (const Case& c : cases) EXPECT_EQ(paths::clean(c.in), c.out) << c.in;
  EXPECT_EQ(paths::join({"/tmp/", "zorv-updater", "cache", "chunks"}), "/tmp/zorv-updater/cache/chunks");
  EXPECT_EQ(paths::join({"/stage", "data/a.pak.part"}), "/stage/data/a.pak.part");
  EXPECT_EQ(paths::directoryOf("data/a.pak"), "data");
  EXPECT_EQ(paths::directoryOf("a.pak"), ".");
  // A file at the root has "/" as its directory, and a bare name has ".".
  EXPECT_EQ(paths::directoryOf("/a.pak"), "/");
}

TEST(Paths, IsUnderSelfDir) {
  struct Case {
    const char* path;
    bool under;
  } cases[] = {
      {"_self", true},          {"_self/a.dll", true},      {"_SELF\\a.dll", true},
      {"  _self/a.dll  ", true}, {"_selfish/a.dll", false}, {"data/_self/a.dll", false},
      {"", false},              {"   ", false},             {"_Self/", true},
  };
  // Only a first component equal to "_self" counts, in any case and with either separator, after
  // trimming surrounding blanks. Blank input does not count.
  for (const Case& c : cases) EXPECT_EQ(paths::isUnderSelfDir(c.path), c.under) << c.path;
}

TEST(Paths, SamePathIgnoresCaseAndSeparator) {
  EXPECT_TRUE(paths::samePath("_self/Updater.EXE", "_SELF\\updater.exe"));
  // Case folding also covers non-ASCII letters such as "Ä" and "ä".
  EXPECT_TRUE(paths::samePath("Ärger/x", "ärger\\X"));
  EXPECT_FALSE(paths::samePath("_self/a.exe", "_self/b.exe"));
}

TEST(Paths, HasArgSkipsProgramName) {
  EXPECT_TRUE(hasArg({"prog", "--RESUME-SELF"}, "--resume-self"));
  EXPECT_TRUE(hasArg({"prog", "x", "--Resume-Self"}, "--resume-self"));
  // The first argument is the program name and is never matched. The others must equal the flag
  // whole, ignoring case.
  EXPECT_FALSE(hasArg({"--resume-self"}, "--resume-self"));
  EXPECT_FALSE(hasArg({}, "--resume-self"));
  EXPECT_FALSE(hasArg({"prog", "--resume-selfish"}, "--resume-self"));
}

TEST(Paths, EnsureDirMakesParentsAndAcceptsExisting) {
  unit::ScratchDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(paths::ensureDir(deep));
  EXPECT_TRUE(unit::fs::is_directory(deep));
  EXPECT_TRUE(paths::ensureDir(deep));
  unit::writeFile(dir / "file", "x");
  auto onFile = paths::ensureDir(dir / "file");
  ASSERT_FALSE(onFile);
  // An existing plain file at the path gives an error mentioning "not a directory".
  EXPECT_NE(onFile.error().message().find("not a directory"), std::string::npos);
}
