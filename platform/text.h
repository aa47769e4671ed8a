// Unicode-aware text helpers shared by the program and its platform layer. Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>


namespace text {

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::u32string decodeUtf8(std::string_view s);
std::string encodeUtf8(std::u32string_view s);

// Simple Unicode case folding of one code point (the one-to-one mappings).
char32_t foldRune(char32_t c);
// Whether a and b are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Lower case under simple case folding.
std::string foldCase(std::string_view s);

bool isSpaceRune(char32_t c);
// Removes Unicode white space from both ends.
std::string trimSpace(std::string_view s);

std::string toLowerAscii(std::string_view s);
bool containsText(std::string_view haystack, std::string_view needle);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quote(std::string_view s);

std::string hexLower(const unsigned char* data, size_t size);
std::string replaceAll(std::string s, char from, char to);

}  // namespace text
