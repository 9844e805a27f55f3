#include "diag/escape.hpp"

#include "diag/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace tandrel::diag {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Unicode 15 format characters (general category Cf): invisible, yet they
// reorder (U+202E, U+2066..U+2069), join or hide the text around them, so
// a shown text could look like something it is not.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr std::array<Range, 21> FORMAT_CHARACTERS{{
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool is_format(char32_t c) {
  // The first range that does not end before `c`.
  auto range = std::lower_bound(FORMAT_CHARACTERS.begin(), FORMAT_CHARACTERS.end(), c,
                                [](const Range& r, char32_t value) { return r.last < value; });
  return range != FORMAT_CHARACTERS.end() && range->first <= c;
}

}  // namespace

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Overlong forms and surrogates count as invalid bytes, so that no
    // terminal can read a disguised control character.
    const auto decoded = decode_utf8(text);
    if (!decoded) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (is_control(decoded->code_point) || is_format(decoded->code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(decoded->code_point));
    } else {
      out.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
  return out;
}

}  // namespace tandrel::diag
