/*
 * Splits JSON text into tokens, one per call to scan, without checking that their order makes
 * sense. scan skips whitespace and picks a scanner by the first byte. What the scanners leave
 * behind, such as the error text, the decoded length and the number values, stays in the Lexer
 * until a later scan overwrites it, so a caller reads it before scanning on. All bytes come
 * through get, with one byte of pushback for numbers. Strings are decoded through a Sink that
 * bounds what is kept, and checked to their end even where nothing is kept.
 */
#include "hello_lexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <system_error>

namespace tandrel_wsbridge::handshake::detail {

namespace {

// Indexed by the byte value, so the order has to stay that of the codes 0x00 to 0x1F.
constexpr std::array<std::string_view, 0x20> CONTROL_NAMES{
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",  "VT", "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS", "GS", "RS", "US"};

// The letter of the short escape for a control character, or 0.
char short_escape(int c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// Whether a float token that does not fit a double is too large (rather
// than too small): its first significant digit against the decimal point,
// moved by the exponent.
bool magnitude_above_one(std::string_view raw) {
  std::size_t i = raw.starts_with('-') ? 1 : 0;
  std::int64_t scale = 0;  // the power of ten of the first significant digit, plus one
  bool found = false;
  // Integer digits count up from the first one that is not zero: 123 gives 3. Zeros after the
  // point count down until such a digit is found: 0.001 gives -2.
  for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
    if (raw[i] != '0') found = true;
    if (found) ++scale;
  }
  if (i < raw.size() && raw[i] == '.') {
    for (++i; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      if (found) continue;
      if (raw[i] != '0') found = true;
      else --scale;
    }
  }
  if (!found) return false;  // zero
  std::int64_t exponent = 0;
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool negative = i < raw.size() && raw[i] == '-';
    if (i < raw.size() && (raw[i] == '-' || raw[i] == '+')) ++i;
    constexpr std::int64_t CAP = 1'000'000'000'000;  // far beyond any double, far below overflow
    for (; i < raw.size(); ++i) exponent = std::min(CAP, exponent * 10 + (raw[i] - '0'));
    if (negative) exponent = -exponent;
  }
  // 1e999 gives 1 + 999 = 1000, too large; 1e-999 gives 1 - 999 = -998, too small.
  return scale + exponent > 0;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view token_name(Token t) {
  switch (t) {
    case Token::uninitialized: return "<uninitialized>";
    case Token::literal_true: return "true literal";
    case Token::literal_false: return "false literal";
    case Token::literal_null: return "null literal";
    case Token::value_string: return "string literal";
    case Token::value_unsigned:
    case Token::value_integer:
    case Token::value_float: return "number literal";
    case Token::begin_array: return "'['";
    case Token::begin_object: return "'{'";
    case Token::end_array: return "']'";
    case Token::end_object: return "'}'";
    case Token::name_separator: return "':'";
    case Token::value_separator: return "','";
    case Token::parse_error: return "<parse error>";
    case Token::end_of_input: return "end of input";
    case Token::literal_or_value: break;
  }
  return "'[', '{', or a literal";
}

Token Lexer::scan(Keep keep, std::string& kept) {
  // Leaves current_ at the first byte of the token, which the scanners below take as already read.
  skip_whitespace();
  switch (current_) {
    case '[': return Token::begin_array;
    case ']': return Token::end_array;
    case '{': return Token::begin_object;
    case '}': return Token::end_object;
    case ':': return Token::name_separator;
    case ',': return Token::value_separator;
    case 't': return scan_literal("true", Token::literal_true);
    case 'f': return scan_literal("false", Token::literal_false);
    case 'n': return scan_literal("null", Token::literal_null);
    // Only a string writes to kept; after other tokens it still holds what it held before.
    case '"': return scan_string(keep, kept);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return scan_number();
    case END: return Token::end_of_input;
    default:
      // A NUL or a byte-order mark is as foreign here as any other byte:
      // only blanks, tabs and line breaks may surround the document.
      error_ = "invalid literal";
      return Token::parse_error;
  }
}

std::string Lexer::token_text() const {
  auto token = raw_token();
  std::string out;
  if (token.size() > SHOWN) {
    token = token.substr(token.size() - SHOWN);
    // Start at a character, not inside one.
    for (int i = 0; i < 3 && !token.empty() && (static_cast<std::uint8_t>(token[0]) & 0xC0) == 0x80; ++i)
      token.remove_prefix(1);
    out = "...";
  }
  for (char c : token) {
    // Without the cast, a byte such as 0xC3 is negative where char is signed and would pass for a
    // control byte.
    if (static_cast<std::uint8_t>(c) <= 0x1F) {
      fmt::format_to(std::back_inserter(out), "<U+{:04X}>", static_cast<std::uint8_t>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view Lexer::raw_token() const {
  // A number has read one byte beyond itself; that byte was put back but still counts in pos_. In
  // the text "1," pos_ is 2 while the token ends at 1. At the end of the text no extra byte was
  // taken, so nothing is subtracted. token_from_ moves for strings and numbers only, so after
  // other tokens the view starts at the last of those.
  auto end = pos_ - (next_unget_ && current_ != END ? 1 : 0);
  return text_.substr(token_from_, end - token_from_);
}

int Lexer::get() {
  if (next_unget_) {
    next_unget_ = false;
  } else {
    // The cast keeps bytes in 0..255: a signed 0xFF would be -1 and look like END. At the end pos_
    // stays put, so asking again gives END again.
    current_ = pos_ < text_.size() ? static_cast<std::uint8_t>(text_[pos_++]) : END;
  }
  return current_;
}

void Lexer::skip_whitespace() {
  // On entry current_ belongs to the previous token unless it was put back, so a byte is fetched
  // before the first test.
  do get();
  while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
}

Token Lexer::scan_literal(std::string_view literal, Token type) {
  // scan has matched the first letter. What follows the literal is not looked at: truex is read as
  // true, and the next scan fails on the x.
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (get() != static_cast<std::uint8_t>(literal[i])) {
      error_ = "invalid literal";
      return Token::parse_error;
    }
  }
  return type;
}

// Counts every byte but stores those within the limit, so a string of any length takes bounded
// memory. The cut goes by bytes and can fall inside a character; the user of kept has to allow for
// that.
struct Lexer::Sink {
  std::string* out;
  std::size_t limit;
  std::size_t size = 0;
  void add(int c) {
    if (size++ < limit) out->push_back(static_cast<char>(c));
  }
};

// Decoded bytes go to `kept` up to its limit and are counted to the end.
Token Lexer::scan_string(Keep keep, std::string& kept) {
  kept.clear();
  Sink sink{&kept, keep.limit};
  const auto token = scan_string_into(sink);
  decoded_size_ = sink.size;
  return token;
}

// Four hex digits after "\u", or -1.
int Lexer::get_codepoint() {
  int codepoint = 0;
  for (int shift = 12; shift >= 0; shift -= 4) {
    int c = get();
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    codepoint += digit << shift;
  }
  return codepoint;
}

// The current byte and then one byte in each of the (low, high) ranges.
bool Lexer::next_bytes_in(Sink& sink, std::initializer_list<std::pair<int, int>> ranges) {
  // The caller has checked the lead byte. END is -1 and so below each low bound, which makes a
  // text that stops inside a character fail as ill-formed.
  sink.add(current_);
  for (auto [low, high] : ranges) {
    get();
    if (current_ < low || current_ > high) {
      error_ = "invalid string: ill-formed UTF-8 byte";
      return false;
    }
    sink.add(current_);
  }
  return true;
}

Token Lexer::string_error(const char* message) {
  error_ = message;
  return Token::parse_error;
}

// cp must be neither a surrogate nor past U+10FFFF, which scan_escape sees to. U+00E9 becomes 0xC0
// | 3 and 0x80 | 0x29, the bytes C3 A9.
void Lexer::add_utf8(Sink& sink, std::uint32_t cp) {
  if (cp < 0x80) {
    sink.add(static_cast<int>(cp));
  } else if (cp <= 0x7FF) {
    sink.add(static_cast<int>(0xC0 | (cp >> 6)));
    sink.add(static_cast<int>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    sink.add(static_cast<int>(0xE0 | (cp >> 12)));
    sink.add(static_cast<int>(0x80 | ((cp >> 6) & 0x3F)));
    sink.add(static_cast<int>(0x80 | (cp & 0x3F)));
  } else {
    sink.add(static_cast<int>(0xF0 | (cp >> 18)));
    sink.add(static_cast<int>(0x80 | ((cp >> 12) & 0x3F)));
    sink.add(static_cast<int>(0x80 | ((cp >> 6) & 0x3F)));
    sink.add(static_cast<int>(0x80 | (cp & 0x3F)));
  }
}

// A value_string from here means that the escape was read, not that the string has ended.
Token Lexer::scan_escape(Sink& sink) {
  switch (get()) {
    case '"': sink.add('"'); return Token::value_string;
    case '\\': sink.add('\\'); return Token::value_string;
    case '/': sink.add('/'); return Token::value_string;
    case 'b': sink.add('\b'); return Token::value_string;
    case 'f': sink.add('\f'); return Token::value_string;
    case 'n': sink.add('\n'); return Token::value_string;
    case 'r': sink.add('\r'); return Token::value_string;
    case 't': sink.add('\t'); return Token::value_string;
    case 'u': break;
    default: return string_error("invalid string: forbidden character after backslash");
  }
  constexpr const char* NOT_HEX = "invalid string: '\\u' must be followed by 4 hex digits";
  const int first = get_codepoint();
  if (first == -1) return string_error(NOT_HEX);
  auto codepoint = static_cast<std::uint32_t>(first);
  if (first >= 0xD800 && first <= 0xDBFF) {
    constexpr const char* LONE_HIGH = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    // When the first byte is not a backslash the second get is not run, so the error position is
    // that of the byte that broke the pair.
    if (get() != '\\' || get() != 'u') return string_error(LONE_HIGH);
    const int second = get_codepoint();
    if (second == -1) return string_error(NOT_HEX);
    if (second < 0xDC00 || second > 0xDFFF) return string_error(LONE_HIGH);
    codepoint = 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
                (static_cast<std::uint32_t>(second) - 0xDC00);
  } else if (first >= 0xDC00 && first <= 0xDFFF) {
    return string_error("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
  }
  add_utf8(sink, codepoint);
  return Token::value_string;
}

Token Lexer::scan_string_into(Sink& sink) {
  // Makes the opening quote the start of the token, so syntax errors show it.
  reset();
  while (true) {
    const int c = get();
    if (c == END) return string_error("invalid string: missing closing quote");
    if (c == '"') return Token::value_string;
    if (c == '\\') {
      if (scan_escape(sink) == Token::parse_error) return Token::parse_error;
      continue;
    }
    if (c < 0x20) {
      error_ = fmt::format("invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}", c,
                           CONTROL_NAMES[static_cast<std::size_t>(c)], c);
      if (auto short_form = short_escape(c)) error_ += fmt::format(" or \\{}", short_form);
      return Token::parse_error;
    }
    if (c < 0x80) {
      sink.add(c);
      continue;
    }
    // Well-formed UTF-8 only: no overlong forms, surrogates or code
    // points past U+10FFFF.
    bool ok = false;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      ok = next_bytes_in(sink, {{0x80, 0xBF}});
    } else if (c == 0xE0) {
      // A second byte below 0xA0 would encode less than U+0800, which fits in two bytes.
      ok = next_bytes_in(sink, {{0xA0, 0xBF}, {0x80, 0xBF}});
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      ok = next_bytes_in(sink, {{0x80, 0xBF}, {0x80, 0xBF}});
    } else if (c == 0xED) {
      // From 0xA0 on, the second byte would give the surrogates U+D800..U+DFFF.
      ok = next_bytes_in(sink, {{0x80, 0x9F}, {0x80, 0xBF}});
    } else if (c == 0xF0) {
      ok = next_bytes_in(sink, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
    } else if (c >= 0xF1 && c <= 0xF3) {
      ok = next_bytes_in(sink, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
    } else if (c == 0xF4) {
      // F4 90 80 80 would be U+110000, one past the last code point.
      ok = next_bytes_in(sink, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}});
    } else {
      error_ = "invalid string: ill-formed UTF-8 byte";
    }
    if (!ok) return Token::parse_error;
  }
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
Token Lexer::scan_number() {
  reset();
  Token type = Token::value_unsigned;
  if (current_ == '-') {
    type = Token::value_integer;
    if (!is_digit(get())) {
      error_ = "invalid number; expected digit after '-'";
      return Token::parse_error;
    }
  }
  // A leading zero stands alone: 01 is read as the number 0, and the 1 starts the next token.
  if (current_ != '0') {
    while (is_digit(get())) {
    }
  } else {
    get();
  }
  if (current_ == '.') {
    type = Token::value_float;
    if (!is_digit(get())) {
      error_ = "invalid number; expected digit after '.'";
      return Token::parse_error;
    }
    while (is_digit(get())) {
    }
  }
  if (current_ == 'e' || current_ == 'E') {
    type = Token::value_float;
    get();
    if (current_ == '+' || current_ == '-') {
      if (!is_digit(get())) {
        error_ = "invalid number; expected digit after exponent sign";
        return Token::parse_error;
      }
    } else if (!is_digit(current_)) {
      error_ = "invalid number; expected '+', '-', or digit after exponent";
      return Token::parse_error;
    }
    while (is_digit(get())) {
    }
  }
  // Here current_ is the first byte that is not part of the number. It has to be put back before
  // convert_number runs, because raw_token uses that flag to find the end of the number.
  unget();
  return convert_number(type);
}

// Integers that fit 64 bits are integers; everything else is a float,
// which must fit a double.
Token Lexer::convert_number(Token type) {
  const auto raw = raw_token();
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  if (type == Token::value_unsigned) {
    // A value past 64 bits falls through to the double: 18446744073709551616, 2 to the power of
    // 64, becomes a value_float.
    auto [end, ec] = std::from_chars(first, last, unsigned_);
    if (ec == std::errc{} && end == last) return type;
  } else if (type == Token::value_integer) {
    auto [end, ec] = std::from_chars(first, last, integer_);
    if (ec == std::errc{} && end == last) return type;
  }
  // Parsed only to learn whether the number fits; the value itself is dropped. overflows_ is set
  // on this path alone, so number_overflows() speaks of the last float, not of an integer read
  // since.
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // Out of range is also what a value too small for a double gives; that
  // one reads as zero.
  overflows_ = ec == std::errc::result_out_of_range && magnitude_above_one(raw);
  return Token::value_float;
}

}  // namespace tandrel_wsbridge::handshake::detail
