#pragma once
// Well-formed UTF-8, the one reading every text check shares: no overlong
// form, surrogate or value past U+10FFFF passes, so no byte sequence can
// stand in for a character it does not plainly encode.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tandrel::diag {

struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes, 1 to 4

  bool operator==(const Utf8Char&) const = default;
};

// The character at the start of `text`, or nullopt when `text` is empty or
// does not start with a well-formed sequence.
std::optional<Utf8Char> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace tandrel::diag
