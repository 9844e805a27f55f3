/*
 * Tests the UTF-8 decoder at the edges of what it accepts, and the whole-text check built on it.
 * The first table fixes the code point and the byte count, the second only the yes or no.
 */
#include "diag/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace tandrel::diag {
namespace {

// Bytes after the first character must not matter: "\xc3\xa9tail" gives U+00E9 with length 2. The
// accepted rows sit right at the limits, such as U+D7FF and U+E000 around the surrogates, and the
// rejected ones just past them, such as f4 90 80 80, which would be 0x110000.
TEST(Utf8, DecodesTheFirstCharacterOnly) {
  struct Case {
    std::string_view text;
    std::optional<Utf8Char> decoded;
  };
  const Case cases[] = {
      {"A", Utf8Char{U'A', 1}},
      {std::string_view("\0x", 2), Utf8Char{0, 1}},
      {"\x7f", Utf8Char{0x7F, 1}},
      {"\xc2\x80", Utf8Char{0x80, 2}},  // the smallest of each length
      {"\xe0\xa0\x80", Utf8Char{0x800, 3}},
      {"\xf0\x90\x80\x80", Utf8Char{0x10000, 4}},
      {"\xc3\xa9tail", Utf8Char{0xE9, 2}},
      {"\xe2\x80\xae", Utf8Char{0x202E, 3}},
      {"\xed\x9f\xbf", Utf8Char{0xD7FF, 3}},  // either side of the surrogates
      {"\xee\x80\x80", Utf8Char{0xE000, 3}},
      {"\xf0\x9f\x98\x80", Utf8Char{0x1F600, 4}},
      {"\xf4\x8f\xbf\xbf", Utf8Char{0x10FFFF, 4}},
      {"", std::nullopt},
      {"\x80", std::nullopt},              // lone continuation
      {"\xbf", std::nullopt},
      {"\xc3", std::nullopt},              // cut short
      {"\xf0\x9f\x98", std::nullopt},
      {"\xc3(", std::nullopt},             // not a continuation
      {"\xe2\x82(", std::nullopt},
      {"\xc0\xaf", std::nullopt},          // overlong '/'
      {"\xc1\xbf", std::nullopt},          // overlong U+7F
      {"\xe0\x9f\xbf", std::nullopt},      // overlong U+7FF
      {"\xf0\x8f\xbf\xbf", std::nullopt},  // overlong U+FFFF
      {"\xed\xa0\x80", std::nullopt},      // surrogates
      {"\xed\xbf\xbf", std::nullopt},
      {"\xf4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", std::nullopt},
      {"\xff", std::nullopt},
  };
  // The text is printed on failure, as all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8(c.text), c.decoded) << testing::PrintToString(c.text);
}

// Validity needs every character to decode, not just the first: c3 a9 ff starts well and fails at
// its third byte. The empty text is valid here, although decode_utf8() gives nullopt for it.
TEST(Utf8, Validity) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain", true},
      {"", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},     // U+10FFFF
      {"a\xc3\xa9z\xe2\x82\xac", true},
      {"\x80", false},                // lone continuation
      {"\xc3", false},                // cut short
      {"\xe2\x82", false},            // cut short
      {"\xc0\xaf", false},            // overlong '/'
      {"\xe0\x80\xaf", false},        // overlong '/'
      {"\xed\xa0\x80", false},        // surrogate
      {"\xf4\x90\x80\x80", false},    // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
      {"a\xc3(", false},
      {"\xc3\xa9\xff", false},        // a bad byte after good ones
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
}  // namespace tandrel::diag
