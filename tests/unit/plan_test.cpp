/*
 * Tests buildUpdatePlan against files in the current directory. It lists manifest entries whose
 * local file is missing or whose SHA-256 differs, in manifest order. Entries under "_self" and the
 * manifest's self path are left out.
 */
#include <gtest/gtest.h>

#include "digest.h"
#include "run.h"
#include "unit_support.h"

TEST(UpdatePlan, PlansWhatDiffersAndSkipsTheUpdatersOwnFiles) {
  unit::ScratchDir dir;
  unit::WorkingDirectory cwd(dir.path());
  unit::writeFile(dir / "same.bin", "same");
  unit::writeFile(dir / "data/changed.bin", "old");
  unit::writeFile(dir / "empty.bin", "");
  const std::string empty = sha256Hex("");
  auto entry = [](const std::string& path, const std::string& digest) {
    return FileEntry{path, 0, digest, {}, ""};
  };
  Manifest m;
  m.Files = {
      entry("same.bin", sha256Hex("same")),
      entry("data/changed.bin", sha256Hex("new")),
      entry("missing.bin", sha256Hex("x")),
      entry("empty.bin", empty),
      entry("same.bin", [] { std::string d = sha256Hex("same"); for (char& c : d) c = static_cast<char>(std::toupper(c)); return d; }()),
      entry("_self/a.dll", "00"),
      entry("  _SELF\\b.dll ", "00"),
      entry("_selfish/a.dll", "00"),
      entry("data/_self/a.dll", "00"),
      entry("Tools/Updater.exe", "00"),
  };
  // Self.Path differs from "Tools/Updater.exe" in case and separator, yet that entry is still
  // skipped.
  m.Self = SelfInfo{"2", "tools\\updater.EXE", "00", 0};
  std::vector<std::string> planned;
  for (const needFile& n : buildUpdatePlan(m)) planned.push_back(n.F.Path);
  // The upper-case duplicate of same.bin is planned, so digests are compared case-sensitively.
  // "_selfish" and nested "_self" do not count as the self folder.
  EXPECT_EQ(planned, (std::vector<std::string>{"data/changed.bin", "missing.bin", "same.bin",
                                               "_selfish/a.dll", "data/_self/a.dll"}));

  m.Self.reset();
  // Without a self record the updater's path is an ordinary entry and, being last in the manifest,
  // comes last.
  EXPECT_EQ(buildUpdatePlan(m).back().F.Path, "Tools/Updater.exe");
}
