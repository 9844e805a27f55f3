#include "handshake.hpp"

#include "hello_lexer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <utility>
#include <variant>

namespace tandrel_wsbridge::handshake {

namespace {

using nlohmann::json;
using tandrel::diag::Result;

// nlohmann's what() reads "[json.exception.type_error.316] invalid UTF-8 ..."
// and, for syntax errors, "[...] parse error at line 1, column 5: syntax
// error ...". Keep the reason only: the reader appends its own position.
std::string reason_of(const json::exception& e) {
  std::string_view text = e.what();
  if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos)
    text.remove_prefix(end + 2);
  if (auto end = text.find(": "); text.starts_with("parse error") && end != text.npos)
    text.remove_prefix(end + 2);
  return std::string(text);
}

}  // namespace

Result<std::string> to_json(const ClientHello& hello) {
  try {
    nlohmann::ordered_json doc;
    doc["v"] = hello.v;
    doc["host"] = hello.host;
    doc["login_port"] = hello.login_port;
    if (hello.world_port) doc["world_port"] = *hello.world_port;
    return doc.dump();
  } catch (const json::exception& e) {
    return tandrel::diag::fail(reason_of(e));
  }
}

namespace {

using detail::Keep;
using detail::Lexer;
using detail::SHOWN;
using detail::Token;
using detail::token_name;

enum class Field : std::uint8_t { v, ok, ip, login_port, world_port, error };
constexpr std::size_t FIELD_COUNT = 6;
// In the order of the array form.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES{"v",          "ok",         "ip",
                                                                "login_port", "world_port", "error"};
constexpr std::size_t REQUIRED_ELEMENTS = 2;  // v and ok

// Nesting allowed in skipped values, the hello's own container included.
// The reader remembers only whether each open level is an array or an
// object, in a fixed set of bits, so that a closing bracket of the wrong
// kind is still an error.
constexpr std::size_t MAX_DEPTH = 128;

std::string_view expected_of(Field f) {
  switch (f) {
    case Field::v: return "u32";
    case Field::ok: return "a boolean";
    case Field::login_port:
    case Field::world_port: return "u16";
    case Field::ip:
    case Field::error: break;
  }
  return "a string";
}

// ---- values --------------------------------------------------------------------

// A float token as the bridge wrote it.
struct FloatToken {
  std::string_view raw;
};
using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, FloatToken, std::string>;

// Strings in messages are quoted with JSON escapes (so control characters
// never reach the terminal raw) and cut short: the bridge controls them.
std::string quoted(const std::string& s) {
  json text = s.size() > SHOWN ? s.substr(0, SHOWN) : s;
  auto out = text.dump(-1, ' ', false, json::error_handler_t::replace);
  if (s.size() > SHOWN) out += "...";
  return out;
}

std::string cut(std::string_view raw) {
  return raw.size() > SHOWN ? std::string(raw.substr(0, SHOWN)) + "..." : std::string(raw);
}

// A bridge text as the hello keeps it, from its first
// MAX_SHOWN_HELLO_TEXT + 1 decoded bytes (all of it when shorter) and its
// whole length: the byte after the cut tells whether the cut splits a
// character.
std::string shown_text(std::string head, std::size_t whole) {
  if (whole <= MAX_SHOWN_HELLO_TEXT) return head;
  auto cut = MAX_SHOWN_HELLO_TEXT;
  while (cut > 0 && (static_cast<std::uint8_t>(head[cut]) & 0xC0) == 0x80) --cut;
  head.resize(cut);
  return head + fmt::format("... ({} bytes)", whole);
}

// An integer too large for 64 bits reaches us as a float token.
bool looks_integral(std::string_view raw) { return raw.find_first_of(".eE") == raw.npos; }

std::string describe(const Scalar& s) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(const FloatToken& f) const {
      return fmt::format("{} `{}`", looks_integral(f.raw) ? "integer" : "floating point", cut(f.raw));
    }
    std::string operator()(const std::string& str) const { return "string " + quoted(str); }
  };
  return std::visit(Visitor{}, s);
}

// The number when `s` is a whole number: nullopt for anything else, and
// for a whole number outside 0..u64 max (`*out_of_range` set then).
std::optional<std::uint64_t> whole_number(const Scalar& s, bool* out_of_range) {
  *out_of_range = false;
  if (auto n = std::get_if<std::uint64_t>(&s)) return *n;
  if (auto n = std::get_if<std::int64_t>(&s)) {
    if (*n >= 0) return static_cast<std::uint64_t>(*n);  // "-0"
    *out_of_range = true;
  }
  if (auto f = std::get_if<FloatToken>(&s)) *out_of_range = looks_integral(f->raw);
  return std::nullopt;
}

// ---- the reader ----------------------------------------------------------------

// Walks the document token by token and builds a ServerHello, stopping at
// the first violation. Only the hello's own container is read for fields;
// the values of unknown keys (and array elements past the sixth) are
// checked for syntax and skipped, whatever they hold, with no more state
// than their depth and the kind of each open level.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), lexer_(text) {}

  Result<ServerHello> run() {
    // Every way out of parse() but the end of a well-formed hello leaves an
    // error behind.
    if (!parse() || !finished_) {
      if (!error_) fail("incomplete document", lexer_.read());
      return std::unexpected(*error_);
    }
    return std::move(hello_);
  }

 private:
  enum class Shape { none, object, array };

  // ---- syntax

  Token next(Keep keep = Keep::nothing()) { return last_ = lexer_.scan(keep, string_); }

  // What the reader needs of the string that may come next as a value:
  // enough to keep a string field as it is shown, or to show the string in
  // an error for any other field or the document itself; nothing for a
  // skipped value.
  [[nodiscard]] Keep value_keep() const {
    if (depth_ == 0) return {SHOWN + 1};
    if (depth_ > 1) return Keep::nothing();
    auto field = shape_ == Shape::object
                     ? pending_
                     : (elements_ < FIELD_COUNT ? std::optional(static_cast<Field>(elements_)) : std::nullopt);
    if (!field) return Keep::nothing();
    if (*field == Field::ip || *field == Field::error) return {MAX_SHOWN_HELLO_TEXT + 1};
    return {SHOWN + 1};
  }
  // Keys are only compared with the field names: one byte more than the
  // longest tells a longer key apart.
  [[nodiscard]] Keep key_keep() const { return depth_ == 1 ? Keep{sizeof("world_port")} : Keep::nothing(); }

  bool syntax_error(Token expected, std::string_view context) {
    std::string message = fmt::format("syntax error while parsing {} - ", context);
    if (last_ == Token::parse_error) {
      message += fmt::format("{}; last read: '{}'", lexer_.error_message(), lexer_.token_text());
    } else {
      message += fmt::format("unexpected {}", token_name(last_));
    }
    if (expected != Token::uninitialized) message += fmt::format("; expected {}", token_name(expected));
    return fail(std::move(message), lexer_.read());
  }

  // The key just read and its ':', then the value's first token.
  bool key_and_separator() {
    if (last_ != Token::value_string) return syntax_error(Token::value_string, "object key");
    if (!key(string_)) return false;
    if (next() != Token::name_separator) return syntax_error(Token::name_separator, "object separator");
    next(value_keep());
    return true;
  }

  // One value whose first token has been read; containers leave their
  // level open and return.
  bool value() {
    switch (last_) {
      case Token::begin_object:
        if (!container_start(Shape::object)) return false;
        if (next(key_keep()) == Token::end_object) return container_end();
        if (!key_and_separator()) return false;
        opened_ = true;
        return true;
      case Token::begin_array:
        if (!container_start(Shape::array)) return false;
        if (next(value_keep()) == Token::end_array) return container_end();
        opened_ = true;
        return true;
      case Token::value_float:
        if (lexer_.number_overflows())
          return fail(fmt::format("number overflow parsing '{}'", cut(lexer_.raw_token())), lexer_.read());
        return scalar(FloatToken{lexer_.raw_token()}, number_end());
      case Token::literal_false: return scalar(false, lexer_.read());
      case Token::literal_true: return scalar(true, lexer_.read());
      case Token::literal_null: return scalar(nullptr, lexer_.read());
      case Token::value_integer: return scalar(lexer_.number_integer(), number_end());
      case Token::value_unsigned: return scalar(lexer_.number_unsigned(), number_end());
      case Token::value_string: return scalar(std::move(string_), lexer_.read());
      case Token::parse_error: return syntax_error(Token::uninitialized, "value");
      default: return syntax_error(Token::literal_or_value, "value");
    }
  }

  bool parse() {
    next(value_keep());
    bool take_value = true;
    while (true) {
      if (take_value) {
        opened_ = false;
        if (!value()) return false;
        if (opened_) continue;  // its first value or key has been read
      }
      take_value = true;
      if (depth_ == 0) break;
      if (in_array()) {
        if (next() == Token::value_separator) {
          next(value_keep());
          continue;
        }
        if (last_ != Token::end_array) return syntax_error(Token::end_array, "array");
      } else {
        if (next() == Token::value_separator) {
          next(key_keep());
          if (!key_and_separator()) return false;
          continue;
        }
        if (last_ != Token::end_object) return syntax_error(Token::end_object, "object");
      }
      if (!container_end()) return false;
      take_value = false;
    }
    if (next() != Token::end_of_input) return syntax_error(Token::end_of_input, "value");
    return true;
  }

  [[nodiscard]] bool in_array() const { return arrays_[depth_ - 1]; }

  // ---- the hello

  // A number token always ends in a digit; the lexer has read one byte past
  // it unless the text ended there.
  [[nodiscard]] std::size_t number_end() const {
    auto n = lexer_.read();
    if (n > 0 && (text_[n - 1] < '0' || text_[n - 1] > '9')) --n;
    return n;
  }

  // Line and column of the error: the line counts from 1, the column is
  // the number of bytes read on that line, which makes it the 1-based
  // column of the last byte read when the error was found (0 before the
  // first byte of a line).
  [[nodiscard]] std::string position(std::size_t read) const {
    auto before = text_.substr(0, read);
    auto line = 1 + std::count(before.begin(), before.end(), '\n');
    auto last_break = before.rfind('\n');
    auto column = last_break == before.npos ? read : read - last_break - 1;
    return fmt::format(" at line {} column {}", line, column);
  }

  bool fail(std::string message, std::size_t read) {
    if (!error_) error_.emplace(std::move(message) + position(read));
    return false;
  }

  bool key(const std::string& name) {
    if (depth_ != 1) return true;  // inside a skipped value
    auto known = std::find(FIELD_NAMES.begin(), FIELD_NAMES.end(), name);
    if (known == FIELD_NAMES.end()) {
      pending_.reset();
      return true;
    }
    auto index = static_cast<std::size_t>(known - FIELD_NAMES.begin());
    if (seen_[index]) return fail(fmt::format("duplicate field `{}`", name), lexer_.read());
    seen_[index] = true;
    pending_ = static_cast<Field>(index);
    return true;
  }

  // The field that the value starting now at depth 1 fills, or nullopt
  // when the value is skipped.
  std::optional<Field> take_target() {
    if (shape_ == Shape::object) return std::exchange(pending_, std::nullopt);
    auto index = elements_++;
    if (index < FIELD_COUNT) return static_cast<Field>(index);
    return std::nullopt;
  }

  bool scalar(Scalar value, std::size_t read) {
    if (depth_ == 0)
      return fail(fmt::format("invalid type: {}, expected struct ServerHello", describe(value)), read);
    if (depth_ > 1) return true;
    auto field = take_target();
    if (!field) return true;
    return store(*field, std::move(value), read);
  }

  bool container_start(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (depth_ == 1) {
      if (auto field = take_target()) {
        return fail(fmt::format("invalid type: {}, expected {}", shape == Shape::object ? "map" : "sequence",
                                expected_of(*field)),
                    lexer_.read());
      }
    }
    if (depth_ == MAX_DEPTH) return fail("recursion limit exceeded", lexer_.read());
    arrays_[depth_++] = shape == Shape::array;
    return true;
  }

  bool container_end() {
    if (--depth_ > 0) return true;
    if (shape_ == Shape::object) {
      for (auto required : {Field::v, Field::ok}) {
        auto index = static_cast<std::size_t>(required);
        if (!seen_[index]) return fail(fmt::format("missing field `{}`", FIELD_NAMES[index]), lexer_.read());
      }
    } else if (elements_ < REQUIRED_ELEMENTS) {
      return fail(fmt::format("invalid length {}, expected struct ServerHello with at least {} elements",
                              elements_, REQUIRED_ELEMENTS),
                  lexer_.read());
    } else if (elements_ > FIELD_COUNT) {
      return fail(fmt::format("invalid length {}, expected struct ServerHello with at most {} elements",
                              elements_, FIELD_COUNT),
                  lexer_.read());
    }
    finished_ = true;
    return true;
  }

  bool wrong_type(Field field, const Scalar& value, std::size_t read) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected_of(field)), read);
  }
  bool out_of_range(Field field, const Scalar& value, std::size_t read) {
    return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected_of(field)), read);
  }

  // A whole number no larger than `max`, or the error.
  template <class T>
  bool store_number(Field field, const Scalar& value, std::size_t read, T& slot) {
    bool too_far = false;
    auto n = whole_number(value, &too_far);
    if (!n) return too_far ? out_of_range(field, value, read) : wrong_type(field, value, read);
    if (*n > std::numeric_limits<T>::max()) return out_of_range(field, value, read);
    slot = static_cast<T>(*n);
    return true;
  }

  bool store(Field field, Scalar value, std::size_t read) {
    bool is_null = std::holds_alternative<std::nullptr_t>(value);
    switch (field) {
      case Field::v: return store_number(field, value, read, hello_.v);
      case Field::ok:
        if (auto b = std::get_if<bool>(&value)) {
          hello_.ok = *b;
          return true;
        }
        return wrong_type(field, value, read);
      case Field::login_port:
      case Field::world_port: {
        if (is_null) return true;
        std::uint16_t port = 0;
        if (!store_number(field, value, read, port)) return false;
        (field == Field::login_port ? hello_.login_port : hello_.world_port) = port;
        return true;
      }
      case Field::ip:
      case Field::error: {
        if (is_null) return true;
        auto text = std::get_if<std::string>(&value);
        if (!text) return wrong_type(field, value, read);
        // The lexer is still at this string: its length is the last one counted.
        (field == Field::ip ? hello_.ip : hello_.error) = shown_text(std::move(*text), lexer_.decoded_size());
        return true;
      }
    }
    return true;
  }

  std::string_view text_;
  Lexer lexer_;
  Token last_ = Token::uninitialized;
  std::string string_;                   // what was kept of the last string token
  bool opened_ = false;                  // the last value opened a level
  Shape shape_ = Shape::none;
  std::size_t depth_ = 0;                // levels open
  std::bitset<MAX_DEPTH> arrays_;        // per open level: an array (else an object)
  std::optional<Field> pending_;         // object form: the field named by the last key
  std::size_t elements_ = 0;             // array form: elements started so far
  std::array<bool, FIELD_COUNT> seen_{};  // object form: keys given so far
  bool finished_ = false;
  std::optional<tandrel::diag::Error> error_;
  ServerHello hello_;
};

}  // namespace

Result<ServerHello> parse_server_hello(std::string_view text) { return Reader(text).run(); }

}  // namespace tandrel_wsbridge::handshake
