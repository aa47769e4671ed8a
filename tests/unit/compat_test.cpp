/*
 * Tests compat::decide, which takes the current layer value (or none) and returns the value to
 * write plus the line to print on success. A nullopt newValue means nothing is written. The
 * key-path test checks only the path's shape.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "compat_windows.h"

TEST(Compat, DecidesTheLayerValue) {
  struct Case {
    const char* name;
    std::optional<std::string> old;
    std::optional<std::string> written;
    const char* line;
  } cases[] = {
      {"no value", std::nullopt, "16BITCOLOR", "Applied 16BITCOLOR to gEntry.exe."},
      {"another layer", "HIGHDPIAWARE", "HIGHDPIAWARE 16BITCOLOR", "Applied 16BITCOLOR to gEntry.exe (append)."},
      {"blank", "   ", "16BITCOLOR", "Applied 16BITCOLOR to gEntry.exe (append)."},
      {"empty", "", "16BITCOLOR", "Applied 16BITCOLOR to gEntry.exe (append)."},
      {"inside a longer text", "~ 16BITCOLOR HIGHDPIAWARE", std::nullopt, "gEntry.exe compatibility already includes 16BITCOLOR"},
      {"lower case", "16bitcolor", "16bitcolor 16BITCOLOR", "Applied 16BITCOLOR to gEntry.exe (append)."},
      {"trailing blanks kept", "WINXPSP3  ", "WINXPSP3   16BITCOLOR", "Applied 16BITCOLOR to gEntry.exe (append)."},
  };
  // A missing value is replaced, while blank or empty values take the "(append)" line but are
  // written as just the flag. Matching looks for the whole upper-case token, so "16bitcolor" still
  // gets the flag appended. Trailing blanks are kept before the added separator.
  for (const Case& c : cases) {
    compat::Decision d = compat::decide(c.old);
    EXPECT_EQ(d.newValue, c.written) << c.name;
    EXPECT_EQ(d.lineOnSuccess, c.line) << c.name;
  }
}

TEST(Compat, KeyPathHasDoubledBackslashes) {
  std::string key = compat::layersKeyPath();
  // Ten backslash characters are five separators, each doubled. The test checks the length of 71
  // and the "Software\\Microsoft\\" prefix.
  EXPECT_EQ(key.size(), 71u);
  EXPECT_EQ(std::count(key.begin(), key.end(), '\\'), 10);
  EXPECT_EQ(key.rfind("Software\\\\Microsoft\\\\", 0), 0u);
}
