/*
 * Checks the text helpers: case folding beyond ASCII in equalFold, trimming of Unicode white
 * space, and programmer-style quoting with escapes.
 */
#include <gtest/gtest.h>

#include "text.h"

TEST(Text, FoldsCaseBeyondAscii) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"--RESUME-SELF", "--resume-self", true},
      {"ÄÖÜ", "äöü", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},  // final sigma folds to σ as well
      {"ПРИВЕТ", "привет", true},
      {"\u212A", "k", true},  // Kelvin sign
      {"abc", "abd", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Text, TrimsUnicodeSpace) {
  // The ideographic space and the no-break space count as space at both ends, while the inner
  // blank stays.
  EXPECT_EQ(text::trimSpace(" \t\u3000x y\u00A0\n"), "x y");
  EXPECT_EQ(text::trimSpace("   "), "");
  EXPECT_EQ(text::trimSpace("plain"), "plain");
}

TEST(Text, QuotesLikeAProgrammer) {
  EXPECT_EQ(text::quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(text::quote("張三"), "\"張三\"");
  // The explicit length keeps the single control byte, which comes out as a two-digit \x escape.
  EXPECT_EQ(text::quote(std::string("\x01", 1)), "\"\\x01\"");
}
