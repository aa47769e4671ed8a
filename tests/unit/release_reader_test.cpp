/*
 * Tests the JSON readers for the manifest and the release index, and checkManifestSafety, which
 * rejects entry paths and chunk digests that could point outside the install.
 */
#include <gtest/gtest.h>

#include "release_reader.h"
#include "text.h"

namespace {

struct ManifestCase {
  const char* name;
  std::string json;
  bool readable;
};

}  // namespace

TEST(ReleaseReader, ManifestDocuments) {
  // Keys match in any case and unknown keys are ignored. The top level must be an object or null,
  // and sizes must be plain integers within int64, negative included. Wrong types, trailing data
  // and a byte order mark are all refused.
  const ManifestCase cases[] = {
      {"plain", R"({"version":"1","files":[{"path":"a","size":1,"sha256":"ab","chunks":[]}]})", true},
      {"keys in any case", R"({"VERSION":"1","Files":[{"PATH":"a","Size":2}]})", true},
      {"unknown keys at every level", R"({"x":{"y":[1,{"z":null}]},"files":[{"path":"a","extra":true,"chunks":[{"sha256":"ab","more":[]}]}]})", true},
      {"only null", "null", true},
      {"white space around", " \n{}\t ", true},
      {"size with fraction", R"({"files":[{"size":1.0}]})", false},
      {"size with exponent", R"({"files":[{"size":1e3}]})", false},
      {"size in quotes", R"({"files":[{"size":"1"}]})", false},
      {"size above int64", R"({"files":[{"size":9223372036854775808}]})", false},
      {"size at int64 max", R"({"files":[{"size":9223372036854775807}]})", true},
      {"negative size", R"({"files":[{"size":-5}]})", true},
      {"number as text", R"({"version":1})", false},
      {"boolean as text", R"({"version":true})", false},
      {"object for list", R"({"files":{}})", false},
      {"list for object", R"({"self":[]})", false},
      {"text in chunk list", R"({"files":[{"chunks":["ab"]}]})", false},
      {"trailing garbage", R"({} x)", false},
      {"two values", R"({}{})", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"top-level list", "[]", false},
      {"top-level text", "\"x\"", false},
      {"not json", "hello", false},
      {"empty", "", false},
  };
  for (const ManifestCase& c : cases) {
    auto m = readManifest(c.json);
    EXPECT_EQ(m.has_value(), c.readable) << c.name << (m ? "" : ": " + m.error().message());
  }
}

TEST(ReleaseReader, RepeatedKeysAndNulls) {
  auto m = readManifest(R"({
    "version": "1", "Version": "2", "app_id": "g", "APP_ID": null,
    "files": [{"path": "a", "size": 5, "SIZE": 7, "chunks": [{"sha256": "aa"}], "Chunks": null}],
    "self": {"version": "9", "path": "_self/u.exe", "sha256": "AB"}
  })");
  ASSERT_TRUE(m) << m.error().message();
  // For a repeated key in any case, the later value wins: "Version" overrides "version".
  EXPECT_EQ(m->Version, "2");
  EXPECT_EQ(m->AppID, "g");  // null leaves the field as it was
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Size, 7);
  EXPECT_TRUE(m->Files[0].Chunks.empty());
  ASSERT_TRUE(m->Self.has_value());
  EXPECT_EQ(m->Self->Path, "_self/u.exe");

  // A later null self replaces the earlier object, leaving no self record.
  auto noSelf = readManifest(R"({"self": {"path": "x"}, "self": null})");
  ASSERT_TRUE(noSelf);
  EXPECT_FALSE(noSelf->Self.has_value());

  auto onlyNull = readManifest("null");
  ASSERT_TRUE(onlyNull);
  EXPECT_EQ(onlyNull->Version, "");
  EXPECT_TRUE(onlyNull->Files.empty());
  EXPECT_FALSE(onlyNull->Self.has_value());
}

TEST(ReleaseReader, DecodesEscapes) {
  auto m = readManifest(R"({"files":[{"path":"d\u00e4t\/a\tb \ud83d\ude00"}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Files[0].Path, "dät/a\tb 😀");
}

TEST(ReleaseReader, IndexDocuments) {
  struct Case {
    const char* json;
    bool readable;
    const char* latest;
  } cases[] = {
      {R"({"latest":"1.2","releases":[{"version":"1.2","manifest":"m","created_at":"t"}]})", true, "1.2"},
      {R"({"latest":""})", true, ""},
      {R"({"releases":[]})", true, ""},
      {R"({"LATEST":" 7 "})", true, " 7 "},
      {R"({"latest":"1","releases":"x"})", false, ""},
      {R"({"latest":3})", false, ""},
      {R"({"latest":"1","releases":[{"version":2}]})", false, ""},
  };
  for (const auto& c : cases) {
    auto idx = readIndexFile(c.json);
    ASSERT_EQ(idx.has_value(), c.readable) << c.json;
    // Latest is kept verbatim, blanks included.
    if (idx) EXPECT_EQ(idx->Latest, c.latest);
  }
}

TEST(ReleaseReader, RefusesUnsafeManifests) {
  auto withPath = [](const std::string& path) {
    Manifest m;
    m.Files.push_back(FileEntry{path, 0, "", {}, ""});
    return m;
  };
  // Refused: parent escapes, absolute and drive paths, UNC, empty or "." components and a trailing
  // slash. Backslash counts as a separator.
  for (const char* bad : {"../x", "/etc/x", "C:\\x", "C:x", "\\\\server\\x", "a//b", "a/../../b",
                          "", "a/./b", "data\\..\\..\\x", "x/"}) {
    auto checked = checkManifestSafety(withPath(bad));
    ASSERT_FALSE(checked) << bad;
    // The error message contains the offending path as text::quote renders it.
    EXPECT_NE(checked.error().message().find(text::quote(bad)), std::string::npos)
        << checked.error().message();
  }
  // ".." is refused only as a whole component, so "..a" and "b.." pass.
  for (const char* good : {"a", "data/maps/a.bin", "_self/u.exe", "with blank/ä.dat", "..a/b..", "_SELF\\a.dll"}) {
    EXPECT_TRUE(checkManifestSafety(withPath(good))) << good;
  }

  Manifest selfOut;
  selfOut.Self = SelfInfo{"1", "../../evil.exe", "ab", 0};
  // The self path is checked by the same rules.
  EXPECT_FALSE(checkManifestSafety(selfOut));

  auto withDigest = [](const std::string& digest) {
    Manifest m;
    m.Files.push_back(FileEntry{"a", 0, "", {Chunk{digest, 0}}, ""});
    return m;
  };
  EXPECT_TRUE(checkManifestSafety(withDigest("ab")));
  EXPECT_TRUE(checkManifestSafety(withDigest("ABCDEF0123")));  // fails later as a hash mismatch
  // Empty, single-character, non-hex or separator-bearing digests are refused before any chunk
  // path is built.
  for (const char* bad : {"", "a", "../ab", "a/b", "zz", "ab%2f"}) {
    EXPECT_FALSE(checkManifestSafety(withDigest(bad))) << bad;
  }
}
