/*
 * Checks the release_docs writers against the updater's own reader. manifestText and indexText
 * must produce an exact, fixed JSON layout that readManifest and readIndexFile accept, and
 * withRelease must update an index in place when a version repeats. versionLess must order labels
 * numerically, and validateVersionLabel must admit only labels that are safe in file names and
 * URLs.
 */
#include "release_docs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "release_reader.h"

namespace {

// Each digest is 64 characters, the length of a hex SHA-256; the distinct letters let the expected
// JSON show which digest lands where.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

Manifest sampleManifest() {
  Manifest m;
  m.AppID = "game";
  m.Version = "2.0";
  m.CreatedAt = "2024-05-01T12:00:00Z";
  // Chunk sizes add up to the file size (2 + 3 = 5 for data/a.bin), and the empty file has no
  // chunks. Self repeats the path, digest and size of the first entry, and the sample must pass
  // checkManifestSafety in the read-back test.
  m.Files = {FileEntry{"_self/zorv-updater.exe", 3, kDigestC, {Chunk{kDigestC, 3}}, ""},
             FileEntry{"data/a.bin", 5, kDigestA, {Chunk{kDigestA, 2}, Chunk{kDigestB, 3}}, "0644"},
             FileEntry{"empty.txt", 0, kDigestB, {}, ""}};
  m.Self = SelfInfo{"1.0.4", "_self/zorv-updater.exe", kDigestC, 3};
  return m;
}

TEST(ManifestText, WritesEveryKeyInOrderAndLeavesModeOut) {
  Manifest m = sampleManifest();
  // After the _self entry is dropped, Files[1] is empty.txt, which already had no chunks. With
  // Self reset, no "self" key appears, and the expected text leaves out data/a.bin's "0644" mode.
  m.Files.erase(m.Files.begin());
  m.Files[1].Chunks.clear();
  m.Self.reset();
  // The layout is part of the contract: two-space indentation, keys in this order, an empty array
  // written as [], and a newline after the closing brace.
  const std::string expected = R"({
  "app_id": "game",
  "version": "2.0",
  "created_at": "2024-05-01T12:00:00Z",
  "files": [
    {
      "path": "data/a.bin",
      "size": 5,
      "sha256": ")" + kDigestA +
                               R"(",
      "chunks": [
        {
          "sha256": ")" + kDigestA +
                               R"(",
          "size": 2
        },
        {
          "sha256": ")" + kDigestB +
                               R"(",
          "size": 3
        }
      ]
    },
    {
      "path": "empty.txt",
      "size": 0,
      "sha256": ")" + kDigestB +
                               R"(",
      "chunks": []
    }
  ]
}
)";
  EXPECT_EQ(release_docs::manifestText(m), expected);
}

TEST(ManifestText, ReadsBackUnderTheUpdatersRules) {
  const Manifest m = sampleManifest();
  auto read = readManifest(release_docs::manifestText(m));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->AppID, m.AppID);
  EXPECT_EQ(read->Version, m.Version);
  EXPECT_EQ(read->CreatedAt, m.CreatedAt);
  ASSERT_EQ(read->Files.size(), 3u);
  EXPECT_EQ(read->Files[1].Path, "data/a.bin");
  EXPECT_EQ(read->Files[1].Size, 5);
  ASSERT_EQ(read->Files[1].Chunks.size(), 2u);
  EXPECT_EQ(read->Files[1].Chunks[1].SHA256, kDigestB);
  // The mode is not written, so it reads back empty rather than as "0644".
  EXPECT_EQ(read->Files[1].Mode, "");
  EXPECT_TRUE(read->Files[2].Chunks.empty());
  ASSERT_TRUE(read->Self.has_value());
  EXPECT_EQ(read->Self->Version, "1.0.4");
  EXPECT_EQ(read->Self->Path, "_self/zorv-updater.exe");
  EXPECT_EQ(read->Self->SHA256, kDigestC);
  EXPECT_EQ(read->Self->Size, 3);
  EXPECT_TRUE(checkManifestSafety(*read).has_value());
}

TEST(ManifestText, KeepsNonAsciiPathsAsUtf8) {
  Manifest m;
  m.Files = {FileEntry{"données/é \"q\".txt", 0, kDigestA, {}, ""}};
  const std::string text = release_docs::manifestText(m);
  EXPECT_NE(text.find("données/é \\\"q\\\".txt"), std::string::npos);
  auto read = readManifest(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Files[0].Path, "données/é \"q\".txt");
}

TEST(IndexText, ListsReleasesWithTheirManifests) {
  IndexFile index;
  index = release_docs::withRelease(index, ReleaseItem{"1.9", "manifest-1.9.json", "t1"});
  index = release_docs::withRelease(index, ReleaseItem{"1.10", "manifest-1.10.json", "t2"});
  // Adding "1.9" again replaces its created_at (t3) in its first position instead of appending a
  // third entry. latest is "1.9" although versionLess ranks "1.10" above it, so latest is not the
  // highest version.
  index = release_docs::withRelease(index, ReleaseItem{"1.9", "manifest-1.9.json", "t3"});
  EXPECT_EQ(index.Latest, "1.9");
  const std::string expected = R"({
  "latest": "1.9",
  "releases": [
    {
      "version": "1.9",
      "manifest": "manifest-1.9.json",
      "created_at": "t3"
    },
    {
      "version": "1.10",
      "manifest": "manifest-1.10.json",
      "created_at": "t2"
    }
  ]
}
)";
  EXPECT_EQ(release_docs::indexText(index), expected);
  auto read = readIndexFile(expected);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Latest, "1.9");
  EXPECT_EQ(read->Releases.size(), 2u);
}

TEST(VersionOrder, SortsNumbersAsNumbers) {
  std::vector<std::string> versions = {"2.0", "1.10", "1.9",  "1.9.1", "1.0-beta",
                                       "1.0", "10",   "1.09", "a",     "1.0.0"};
  // Numeric parts compare as numbers ("1.9" before "1.10", "2.0" before "10"). "1.0" precedes both
  // "1.0-beta" and "1.0.0", "1.09" precedes "1.9", and the non-numeric "a" sorts last.
  std::sort(versions.begin(), versions.end(), release_docs::versionLess);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "1.0-beta", "1.0.0", "1.09", "1.9", "1.9.1",
                                                "1.10", "2.0", "10", "a"}));
}

struct LabelCase {
  const char* label;
  bool valid;
};

class VersionLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(VersionLabels, AreSafeInFileNamesAndUrls) {
  EXPECT_EQ(release_docs::validateVersionLabel(GetParam().label).has_value(), GetParam().valid)
      << GetParam().label;
}

// Accepted labels here mix digits with ".", "-", "_" and "+". Refused are the empty label, a
// leading "." or "-", "..", and any "/", backslash, space or "%".
INSTANTIATE_TEST_SUITE_P(Cases, VersionLabels,
                         ::testing::Values(LabelCase{"1", true}, LabelCase{"1.0.3", true},
                                           LabelCase{"2024-05-01_rc+1", true}, LabelCase{"", false},
                                           LabelCase{".1", false}, LabelCase{"-1", false},
                                           LabelCase{"1/2", false}, LabelCase{"1 2", false},
                                           LabelCase{"1%20", false}, LabelCase{"..", false},
                                           LabelCase{"v\\1", false}));

}  // namespace
