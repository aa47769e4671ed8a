/*
 * Converts between UTF-8 bytes and code points, and builds the other helpers on that conversion:
 * case folding, equalFold and trimSpace decode, work per code point and encode again. Folding
 * looks each code point up in a table of ranges; the remaining helpers work directly on bytes.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>

namespace text {
namespace {

struct FoldRow {
  char32_t first;
  char32_t last;
  int step;
  int delta;
};

constexpr FoldRow kFoldRows[] = {
#include "casefold_table.inc"
};

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2,
    // 1110xxxx gives 3 and 11110xxx gives 4; a continuation byte or 0xF8..0xFF gives 0 and becomes
    // one U+FFFD.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for 2, 0x0F for 3, 0x07 for 4. For C3
    // A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, values above U+10FFFF and surrogates are rejected. Only one byte is consumed
    // on failure, so C0 80 yields two U+FFFD: one for the overlong lead and one for the lone
    // continuation byte.
    if (!ok || cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // upper_bound finds the first row that starts after c, so the row before it is the last one with
  // first <= c; this relies on the rows being ordered by first.
  auto it = std::upper_bound(std::begin(kFoldRows), std::end(kFoldRows), c,
                             [](char32_t v, const FoldRow& row) { return v < row.first; });
  if (it == std::begin(kFoldRows)) return c;
  const FoldRow& row = *(it - 1);
  // Inside a row, only every step-th code point from first maps, by adding delta: with step 2, c -
  // first = 4 folds and c - first = 3 stays.
  if (c > row.last || (c - row.first) % row.step != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + row.delta);
}

std::string foldCase(std::string_view s) {
  std::u32string runes = decodeUtf8(s);
  for (char32_t& c : runes) c = foldRune(c);
  return encodeUtf8(runes);
}

// Invalid bytes decode to U+FFFD on both sides, so two different invalid bytes compare equal.
bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  std::u32string runes = decodeUtf8(s);
  size_t begin = 0;
  size_t end = runes.size();
  while (begin < end && isSpaceRune(runes[begin])) ++begin;
  while (end > begin && isSpaceRune(runes[end - 1])) --end;
  // When nothing is trimmed, the input bytes come back untouched, invalid ones included; otherwise
  // they pass through decoding, and any invalid byte becomes U+FFFD.
  if (begin == 0 && end == runes.size()) return std::string(s);
  return encodeUtf8(std::u32string_view(runes).substr(begin, end - begin));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become \x and two hex digits, so 0x1B gives \x1b; bytes from 0x80 up
        // are copied raw, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string hexLower(const unsigned char* data, size_t size) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

std::string replaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

}  // namespace text
