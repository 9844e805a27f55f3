#pragma once
// The JSON tokens of a ServerHello, read from the text in place.
//
// The reader walks the text itself instead of handing it to a JSON library:
// a library copies every string (and the raw text of the token being read)
// before its handler sees it, which doubles the memory a large hello takes.
// Here the text is read in place; only what a field keeps is copied. The
// token names and syntax-error texts are the ones the reader has always
// reported, so that messages stay the same.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel_wsbridge::handshake::detail {

// Bridge text shown in a message is cut after this many bytes.
inline constexpr std::size_t SHOWN = 80;

enum class Token : std::uint8_t {
  uninitialized,
  literal_true,
  literal_false,
  literal_null,
  value_string,
  value_unsigned,
  value_integer,
  value_float,
  begin_array,
  begin_object,
  end_array,
  end_object,
  name_separator,
  value_separator,
  parse_error,
  end_of_input,
  literal_or_value,
};

std::string_view token_name(Token t);

// How much of the next string token the reader needs. No string is ever
// kept whole: the bridge chooses how long it is.
struct Keep {
  std::size_t limit = 0;  // bytes of the decoded text kept
  static constexpr Keep nothing() { return {0}; }
};

// Reads tokens from the text in place. `read()` is the number of bytes
// taken from the text so far: a number is known to end only once the byte
// after it has been looked at, and positions count that byte.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; a string's decoded text goes to `kept` as far as
  // `keep` asks.
  Token scan(Keep keep, std::string& kept);

  // Bytes of the last string's whole decoded text, kept or not.
  [[nodiscard]] std::size_t decoded_size() const { return decoded_size_; }

  [[nodiscard]] std::size_t read() const { return pos_; }
  [[nodiscard]] const std::string& error_message() const { return error_; }

  [[nodiscard]] std::uint64_t number_unsigned() const { return unsigned_; }
  [[nodiscard]] std::int64_t number_integer() const { return integer_; }
  [[nodiscard]] bool number_overflows() const { return overflows_; }

  // The text of the token being read (from the start of the last string or
  // number on), as shown in syntax errors: control bytes spelled <U+001F>,
  // a long one cut to its end.
  [[nodiscard]] std::string token_text() const;

  [[nodiscard]] std::string_view raw_token() const;

 private:
  static constexpr int END = -1;

  struct Sink;

  int get();
  void unget() { next_unget_ = true; }

  // The current byte starts a string or a number.
  void reset() { token_from_ = pos_ - 1; }

  void skip_whitespace();
  Token scan_literal(std::string_view literal, Token type);
  Token scan_string(Keep keep, std::string& kept);
  int get_codepoint();
  bool next_bytes_in(Sink& sink, std::initializer_list<std::pair<int, int>> ranges);
  Token string_error(const char* message);
  static void add_utf8(Sink& sink, std::uint32_t cp);
  Token scan_escape(Sink& sink);
  Token scan_string_into(Sink& sink);
  Token scan_number();
  Token convert_number(Token type);

  std::string_view text_;
  std::size_t pos_ = 0;
  int current_ = END;
  bool next_unget_ = false;
  std::size_t token_from_ = 0;
  std::string error_;
  std::size_t decoded_size_ = 0;
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  bool overflows_ = false;
};

}  // namespace tandrel_wsbridge::handshake::detail
