#include "ws/http_head.hpp"

#include <expected>
#include <utility>
#include <variant>

// Grammar (RFC 7230, section 3), with a bare LF accepted as a line end
// wherever CR LF is (section 3.5 allows it):
//   status-line = "HTTP/1." DIGIT SP 3DIGIT SP reason-phrase CRLF
//   header-field = token ":" OWS field-value OWS CRLF
// An empty reason phrase may also drop its SP. Folded field lines
// (obs-fold) are refused as a bad header name.

namespace tandrel::ws {

const Header* ResponseHead::find(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const Header& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
    if (same) return &h;
  }
  return nullptr;
}

namespace {

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

bool is_tchar(std::uint8_t c) {
  if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// HTAB, SP, VCHAR and obs-text: what a reason phrase or a field value holds.
bool is_text(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t'; }

// Why parsing stopped short of a complete head.
struct NeedMore {};
using Stop = std::variant<NeedMore, Error>;

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool has() const { return pos_ < bytes_.size(); }
  [[nodiscard]] std::uint8_t peek() const { return bytes_[pos_]; }
  void advance() { ++pos_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::string text(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(bytes_.data()) + from, to - from};
  }

  // Consumes a line end at the cursor: CR LF or a bare LF.
  std::expected<void, Stop> line_end() {
    if (!has()) return std::unexpected(NeedMore{});
    if (peek() == '\n') {
      advance();
      return {};
    }
    // Only called on CR or LF.
    if (pos_ + 1 >= bytes_.size()) return std::unexpected(NeedMore{});
    if (bytes_[pos_ + 1] != '\n') return std::unexpected(parse_error("invalid new line"));
    pos_ += 2;
    return {};
  }

  static Error parse_error(const char* reason) { return Error::protocol(ProtocolError::http_parse, reason); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

#define WS_TRY(expr)                                  \
  do {                                                \
    if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

std::expected<void, Stop> need(const Cursor& c) {
  if (!c.has()) return std::unexpected(NeedMore{});
  return {};
}

std::expected<void, Stop> parse_status_line(Cursor& c, ResponseHead& head) {
  constexpr std::string_view prefix = "HTTP/1.";
  for (char expected : prefix) {
    WS_TRY(need(c));
    if (c.peek() != static_cast<std::uint8_t>(expected))
      return std::unexpected(Cursor::parse_error("invalid HTTP version"));
    c.advance();
  }
  WS_TRY(need(c));
  if (!is_digit(c.peek())) return std::unexpected(Cursor::parse_error("invalid HTTP version"));
  head.minor_version = static_cast<std::uint8_t>(c.peek() - '0');
  c.advance();
  WS_TRY(need(c));
  if (c.peek() != ' ') return std::unexpected(Cursor::parse_error("invalid HTTP version"));
  c.advance();

  head.status = 0;
  for (int i = 0; i < 3; ++i) {
    WS_TRY(need(c));
    if (!is_digit(c.peek())) return std::unexpected(Cursor::parse_error("invalid response status"));
    head.status = static_cast<std::uint16_t>(head.status * 10 + (c.peek() - '0'));
    c.advance();
  }
  WS_TRY(need(c));
  if (c.peek() == ' ') {
    c.advance();
    const std::size_t from = c.pos();
    for (;;) {
      WS_TRY(need(c));
      if (!is_text(c.peek())) break;
      c.advance();
    }
    head.reason = c.text(from, c.pos());
  }
  if (c.peek() != '\r' && c.peek() != '\n')
    return std::unexpected(Cursor::parse_error("invalid response status"));
  return c.line_end();
}

// One field line, the cursor on its first byte (neither CR nor LF).
std::expected<void, Stop> parse_field(Cursor& c, ResponseHead& head) {
  const std::size_t name_from = c.pos();
  for (;;) {
    WS_TRY(need(c));
    if (!is_tchar(c.peek())) break;
    c.advance();
  }
  const std::size_t name_to = c.pos();
  if (c.peek() != ':' || name_to == name_from)
    return std::unexpected(Cursor::parse_error("invalid header name"));
  c.advance();

  for (;;) {
    WS_TRY(need(c));
    if (!is_blank(c.peek())) break;
    c.advance();
  }
  const std::size_t value_from = c.pos();
  std::size_t value_to = value_from;  // after the last non-blank byte
  for (;;) {
    WS_TRY(need(c));
    const std::uint8_t b = c.peek();
    if (!is_text(b)) break;
    c.advance();
    if (!is_blank(b)) value_to = c.pos();
  }
  if (c.peek() != '\r' && c.peek() != '\n')
    return std::unexpected(Cursor::parse_error("invalid header value"));
  WS_TRY(c.line_end());
  head.headers.push_back(Header{c.text(name_from, name_to), c.text(value_from, value_to)});
  return {};
}

std::expected<void, Stop> parse_head(Cursor& c, ResponseHead& head) {
  WS_TRY(parse_status_line(c, head));
  for (;;) {
    WS_TRY(need(c));
    if (c.peek() == '\r' || c.peek() == '\n') return c.line_end();
    // The field after the last one allowed fails as soon as it starts.
    if (head.headers.size() == MAX_HEADERS) return std::unexpected(Error::too_many_headers());
    WS_TRY(parse_field(c, head));
  }
}

#undef WS_TRY

}  // namespace

Result<std::optional<ResponseHead>> parse_response_head(std::span<const std::uint8_t> bytes, bool allow_http10) {
  Cursor cursor(bytes);
  ResponseHead head;
  if (auto r = parse_head(cursor, head); !r) {
    if (std::holds_alternative<NeedMore>(r.error())) return std::nullopt;
    return std::unexpected(std::get<Error>(std::move(r.error())));
  }
  head.length = cursor.pos();
  if (head.minor_version == 0 && !allow_http10) return std::unexpected(Error::protocol(ProtocolError::wrong_http_version));
  if (head.status < 100) return std::unexpected(Error::http_format("invalid status code"));
  return head;
}

Result<void> FloodGuard::on_read(std::size_t bytes) {
  if (bytes == 0) return {};
  ++reads_;
  bytes_ += bytes;
  const bool too_many = reads_ > MAX_REPLY_READS;
  const bool too_large = bytes_ > MAX_REPLY_BYTES;
  const bool too_small = reads_ > SMALL_READ_GRACE && bytes_ < MIN_AVERAGE_READ * reads_;
  if (too_many || too_large || too_small) return std::unexpected(Error::attack_attempt());
  return {};
}

}  // namespace tandrel::ws
