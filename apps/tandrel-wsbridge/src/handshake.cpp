#include "handshake.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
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

enum class Field : std::uint8_t { v, ok, ip, login_port, world_port, error };
constexpr std::size_t FIELD_COUNT = 6;
// In the order of the array form.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES{"v",          "ok",         "ip",
                                                                "login_port", "world_port", "error"};
constexpr std::size_t REQUIRED_ELEMENTS = 2;  // v and ok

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

// A float token as the bridge wrote it.
struct FloatToken {
  std::string raw;
};
using Scalar = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, FloatToken, std::string>;

// Strings in messages are quoted with JSON escapes (so control characters
// never reach the terminal raw) and cut short: the bridge controls them.
std::string quoted(const std::string& s) {
  constexpr std::size_t SHOWN = 80;
  json text = s.size() > SHOWN ? s.substr(0, SHOWN) : s;
  auto out = text.dump(-1, ' ', false, json::error_handler_t::replace);
  if (s.size() > SHOWN) out += "...";
  return out;
}

// An integer too large for 64 bits reaches us as a float token.
bool looks_integral(const std::string& raw) { return raw.find_first_of(".eE") == raw.npos; }

std::string describe(const Scalar& s) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(const FloatToken& f) const {
      return fmt::format("{} `{}`", looks_integral(f.raw) ? "integer" : "floating point", f.raw);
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

// Hands the bytes of the text to nlohmann one by one and records how far
// it has read, so that the reader's own errors get a position too.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** read_to) : at_(at), read_to_(read_to) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *read_to_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  const char** read_to_;
};

// The SAX handler: builds a ServerHello, stops at the first violation.
class Reader {
 public:
  Reader(std::string_view text, const char* const* read_to) : text_(text), read_to_(read_to) {}

  bool null() { return on_scalar(nullptr, bytes_read()); }
  bool boolean(bool b) { return on_scalar(b, bytes_read()); }
  bool number_integer(json::number_integer_t n) { return on_scalar(std::int64_t{n}, number_end()); }
  bool number_unsigned(json::number_unsigned_t n) { return on_scalar(std::uint64_t{n}, number_end()); }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    return on_scalar(FloatToken{raw}, number_end());
  }
  bool string(json::string_t& s) { return on_scalar(std::move(s), bytes_read()); }
  bool binary(json::binary_t&) { return fail("unexpected binary value", bytes_read()); }

  bool start_object(std::size_t) { return on_container_start(Shape::object); }
  bool start_array(std::size_t) { return on_container_start(Shape::array); }
  bool end_object() { return on_container_end(); }
  bool end_array() { return on_container_end(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;  // inside a skipped value
    auto known = std::find(FIELD_NAMES.begin(), FIELD_NAMES.end(), name);
    if (known == FIELD_NAMES.end()) {
      pending_.reset();
      return true;
    }
    auto index = static_cast<std::size_t>(known - FIELD_NAMES.begin());
    if (seen_[index]) return fail(fmt::format("duplicate field `{}`", name), bytes_read());
    seen_[index] = true;
    pending_ = static_cast<Field>(index);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    return fail(reason_of(e), bytes_read());
  }

  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] const std::optional<tandrel::diag::Error>& error() const { return error_; }
  ServerHello take() { return std::move(hello_); }

 private:
  enum class Shape { none, object, array };

  [[nodiscard]] std::size_t bytes_read() const { return static_cast<std::size_t>(*read_to_ - text_.data()); }

  // A number token always ends in a digit; nlohmann has read one byte past
  // it unless the text ended there.
  [[nodiscard]] std::size_t number_end() const {
    auto n = bytes_read();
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

  // The field that the value starting now at depth 1 fills, or nullopt
  // when the value is skipped.
  std::optional<Field> take_target() {
    if (shape_ == Shape::object) return std::exchange(pending_, std::nullopt);
    auto index = elements_++;
    if (index < FIELD_COUNT) return static_cast<Field>(index);
    return std::nullopt;
  }

  bool on_scalar(Scalar value, std::size_t read) {
    if (depth_ == 0)
      return fail(fmt::format("invalid type: {}, expected struct ServerHello", describe(value)), read);
    if (depth_ > 1) return true;
    auto field = take_target();
    if (!field) return true;
    return store(*field, std::move(value), read);
  }

  bool on_container_start(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (auto field = take_target()) {
        return fail(fmt::format("invalid type: {}, expected {}", shape == Shape::object ? "map" : "sequence",
                                expected_of(*field)),
                    bytes_read());
      }
    }
    ++depth_;
    return true;
  }

  bool on_container_end() {
    if (--depth_ > 0) return true;
    if (shape_ == Shape::object) {
      for (auto required : {Field::v, Field::ok}) {
        auto index = static_cast<std::size_t>(required);
        if (!seen_[index]) return fail(fmt::format("missing field `{}`", FIELD_NAMES[index]), bytes_read());
      }
    } else if (elements_ < REQUIRED_ELEMENTS) {
      return fail(fmt::format("invalid length {}, expected struct ServerHello with at least {} elements",
                              elements_, REQUIRED_ELEMENTS),
                  bytes_read());
    } else if (elements_ > FIELD_COUNT) {
      return fail(fmt::format("invalid length {}, expected struct ServerHello with at most {} elements",
                              elements_, FIELD_COUNT),
                  bytes_read());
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
        (field == Field::ip ? hello_.ip : hello_.error) = std::move(*text);
        return true;
      }
    }
    return true;
  }

  std::string_view text_;
  const char* const* read_to_;
  Shape shape_ = Shape::none;
  std::size_t depth_ = 0;           // containers open
  std::optional<Field> pending_;    // object form: the field named by the last key
  std::size_t elements_ = 0;        // array form: elements started so far
  std::array<bool, FIELD_COUNT> seen_{};  // object form: keys given so far
  bool finished_ = false;
  std::optional<tandrel::diag::Error> error_;
  ServerHello hello_;
};

}  // namespace

Result<ServerHello> parse_server_hello(std::string_view text) {
  const char* read_to = text.data();
  Reader reader(text, &read_to);
  CountingIterator first(text.data(), &read_to);
  CountingIterator last(text.data() + text.size(), &read_to);
  try {
    json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    // nlohmann reports through the handler; this only guards the boundary.
    return tandrel::diag::fail(e.what());
  }
  if (reader.error()) return std::unexpected(*reader.error());
  if (!reader.finished()) return tandrel::diag::fail("incomplete document");
  return reader.take();
}

}  // namespace tandrel_wsbridge::handshake
