#include "game_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::vector<std::string> manifestPaths(const std::vector<game_tree::SourceFile>& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.manifestPath);
  return paths;
}

TEST(GameTree, ListsRegularFilesSortedWithSlashPaths) {
  TempDir game("zorv-game");
  writeFile(game / "b.txt", "b");
  writeFile(game / "A.txt", "a");
  writeFile(game / "data/maps/x.bin", "xx");
  writeFile(game / "data/maps/Y.bin", "yyy");
  writeFile(game / "data/a b/ü.txt", "u");
  fs::create_directories(game / "empty/folder");

  auto files = game_tree::listGameFiles(game.str());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(manifestPaths(*files),
            (std::vector<std::string>{"A.txt", "b.txt", "data/a b/ü.txt", "data/maps/Y.bin",
                                      "data/maps/x.bin"}));
  EXPECT_EQ((*files)[3].size, 3);
  EXPECT_EQ((*files)[3].localPath, (game / "data/maps/Y.bin").string());
}

struct RefusedCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* complaint;
};

class RefusedGameFolder : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedGameFolder, FailsNamingThePath) {
  TempDir game("zorv-game");
  writeFile(game / "ok.txt", "fine");
  GetParam().make(game.path());
  auto files = game_tree::listGameFiles(game.str());
  ASSERT_FALSE(files.has_value());
  EXPECT_NE(files.error().message().find(GetParam().complaint), std::string::npos)
      << files.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedGameFolder,
    ::testing::Values(
        RefusedCase{"SymlinkToFile",
                    [](const fs::path& g) { fs::create_symlink(g / "ok.txt", g / "link.txt"); },
                    "\"link.txt\" is a symbolic link"},
        RefusedCase{"SymlinkToFolder",
                    [](const fs::path& g) {
                      fs::create_directories(g / "real");
                      fs::create_directory_symlink(g / "real", g / "linked");
                    },
                    "\"linked\" is a symbolic link"},
        RefusedCase{"NamedPipe",
                    [](const fs::path& g) { ASSERT_EQ(mkfifo((g / "pipe").c_str(), 0644), 0); },
                    "\"pipe\" is a named pipe"},
        RefusedCase{"Backslash", [](const fs::path& g) { writeFile(g / "a\\b.txt", ""); },
                    "Windows does not allow"},
        RefusedCase{"Colon", [](const fs::path& g) { writeFile(g / "dir/c:d", ""); },
                    "Windows does not allow"},
        RefusedCase{"DeviceName", [](const fs::path& g) { writeFile(g / "sub/con.txt", ""); },
                    "Windows device name"},
        RefusedCase{"TrailingDot", [](const fs::path& g) { writeFile(g / "name.", ""); },
                    "ends in a dot or a space"},
        RefusedCase{"ControlCharacter", [](const fs::path& g) { writeFile(g / "a\tb", ""); },
                    "control character"},
        RefusedCase{"CaseCollision",
                    [](const fs::path& g) {
                      writeFile(g / "Data/File.bin", "1");
                      writeFile(g / "data/file.bin", "2");
                    },
                    "differ only in letter case"},
        RefusedCase{"FileAgainstFolder",
                    [](const fs::path& g) {
                      writeFile(g / "maps", "1");
                      writeFile(g / "MAPS/a", "2");
                    },
                    "differ only in letter case"},
        RefusedCase{"ReservedSelfFolder",
                    [](const fs::path& g) { writeFile(g / "_Self/old.exe", "x"); },
                    "reserved for the updater"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GameTree, FoldersThatDifferOnlyInCaseMerge) {
  TempDir game("zorv-game");
  writeFile(game / "Data/a.bin", "1");
  writeFile(game / "data/b.bin", "2");
  auto files = game_tree::listGameFiles(game.str());
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->size(), 2u);
}

TEST(GameTree, ListsEveryProblemAtOnce) {
  TempDir game("zorv-game");
  writeFile(game / "a:1", "");
  writeFile(game / "b:2", "");
  auto files = game_tree::listGameFiles(game.str());
  ASSERT_FALSE(files.has_value());
  EXPECT_NE(files.error().message().find("2 problems"), std::string::npos);
  EXPECT_NE(files.error().message().find("\"a:1\""), std::string::npos);
  EXPECT_NE(files.error().message().find("\"b:2\""), std::string::npos);
}

TEST(GameTree, MissingFolderFails) {
  TempDir temp("zorv-game");
  auto files = game_tree::listGameFiles((temp / "nope").string());
  ASSERT_FALSE(files.has_value());
  EXPECT_NE(files.error().message().find("nope"), std::string::npos);
}

}  // namespace
