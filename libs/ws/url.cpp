/*
 * Turns URL text into the fields of a WebSocket upgrade request, and recognises hosts that are
 * literal addresses. Checks run from coarse to fine: the length and alphabet of the whole text
 * come first, then the text is cut into scheme, authority, path and query, which are tested
 * against narrower rules of their own. The parsed pieces are views into the caller's text until
 * make_request copies them into a Request. Parse failures travel as C strings and become an Error
 * at that last step, where a missing or an empty host gets an error of another kind.
 */
#include "ws/url.hpp"

#include "ws/base64.hpp"
#include "ws/random.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <expected>

namespace tandrel::ws {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool is_gen_delim(char c) {
  switch (c) {
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
      return true;
    default:
      return false;
  }
}

// Every byte may appear somewhere in a URI; '%' only as a complete escape.
bool all_uri_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The second hex digit must lie inside the text: for a trailing "%4", i + 2 equals the size
      // and the escape is refused.
      if (i + 2 >= text.size()) return false;
      if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && !is_gen_delim(c)) return false;
  }
  return true;
}

// Escapes are already known to be complete, so '%' passes as itself.
bool only_chars(std::string_view text, bool (*allowed)(char)) {
  for (char c : text)
    if (c != '%' && !allowed(c)) return false;
  return true;
}
bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }
bool is_path_char(char c) { return is_pchar(c) || c == '/'; }
// Fragments are checked against this set too; '#' is not in it, so a second '#' is refused.
bool is_query_char(char c) { return is_pchar(c) || c == '/' || c == '?'; }
bool is_userinfo_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }
bool is_reg_name_char(char c) { return is_unreserved(c) || is_sub_delim(c); }

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// inet_pton needs a terminated string, which a view is not, so the text is copied into a zeroed
// array. INET6_ADDRSTRLEN counts the terminator, so refusing a size equal to it leaves at least
// one zero after the copy.
bool valid_ipv6(std::string_view inside) {
  if (inside.size() >= INET6_ADDRSTRLEN) return false;
  std::array<char, INET6_ADDRSTRLEN> text{};
  inside.copy(text.data(), inside.size());
  in6_addr addr{};
  return inet_pton(AF_INET6, text.data(), &addr) == 1;
}

struct Authority {
  std::string_view host;  // brackets kept for an IPv6 literal; may be empty
  std::optional<std::uint16_t> port;
};

// Drops user information, then splits host from port: "user:pw@h:9000" gives host "h" and port
// 9000. An empty host without a port passes here and is reported by make_request.
std::expected<Authority, const char*> parse_authority(std::string_view text) {
  std::string_view rest = text;
  if (const auto at = rest.find('@'); at != std::string_view::npos) {
    if (!only_chars(rest.substr(0, at), is_userinfo_char)) return std::unexpected("invalid authority");
    rest = rest.substr(at + 1);
  }
  if (rest.find('@') != std::string_view::npos) return std::unexpected("invalid authority");

  Authority out;
  std::optional<std::string_view> port_text;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || !valid_ipv6(rest.substr(1, close - 1)))
      return std::unexpected("invalid authority");
    out.host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("invalid authority");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = rest.find(':');
    // The first colon ends the host, so an IPv6 literal without brackets fails: "::1" gives an
    // empty host with port text ":1". Without a colon, npos makes substr take the whole rest.
    out.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    if (!only_chars(out.host, is_reg_name_char)) return std::unexpected("invalid authority");
  }

  if (port_text) {
    if (out.host.empty()) return std::unexpected("invalid authority");
    // Five digits give at most 99999, so the sum cannot overflow before the range check. Leading
    // zeros count: "00080" is port 80, "000080" is refused.
    if (port_text->empty() || port_text->size() > 5) return std::unexpected("invalid port");
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::unexpected("invalid port");
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

struct Uri {
  std::string_view scheme;
  std::optional<std::string_view> authority;
  Authority parts;
  std::string_view path;
  std::optional<std::string_view> query;
};

// Splits "path[?query][#fragment]". A fragment means nothing to a
// WebSocket server and is never sent, so it is only checked and dropped.
std::expected<void, const char*> split_path(std::string_view text, Uri& uri) {
  std::string_view before_fragment = text;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    before_fragment = text.substr(0, hash);
    if (!only_chars(text.substr(hash + 1), is_query_char)) return std::unexpected("invalid uri character");
  }
  // The fragment has to be cut off first, or a '?' inside it would start a query: "/a#b?c" has
  // path "/a" and no query.
  const auto question = before_fragment.find('?');
  uri.path = before_fragment.substr(0, question);
  if (question != std::string_view::npos) uri.query = before_fragment.substr(question + 1);
  if (!only_chars(uri.path, is_path_char)) return std::unexpected("invalid uri character");
  if (uri.query && !only_chars(*uri.query, is_query_char)) return std::unexpected("invalid uri character");
  return {};
}

// The first '/', '?' or '#' picks the form: at 0 it is a reference, right after "scheme:" a URI
// with a scheme, and if there is none, a bare authority. Elsewhere the text is refused.
std::expected<Uri, const char*> parse_uri(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  if (text.size() > MAX_URL_LENGTH) return std::unexpected("uri too long");
  // This must come before the splitting, because only_chars lets '%' through on the strength of
  // it.
  if (!all_uri_chars(text)) return std::unexpected("invalid uri character");

  Uri uri;
  const auto stop = text.find_first_of("/?#");

  // "/path": a reference without scheme or authority.
  if (stop == 0) {
    if (auto r = split_path(text, uri); !r) return std::unexpected(r.error());
    return uri;
  }

  // "scheme://authority[path][?query][#fragment]"
  const auto sep = text.find("://");
  if (sep != std::string_view::npos && stop == sep + 1) {
    const std::string_view scheme = text.substr(0, sep);
    if (scheme.empty()) return std::unexpected("scheme missing");
    if (scheme.size() > MAX_SCHEME_LENGTH) return std::unexpected("scheme too long");
    if (!valid_scheme(scheme)) return std::unexpected("invalid scheme");
    uri.scheme = scheme;
    const std::string_view rest = text.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    uri.authority = rest.substr(0, end);
    auto parts = parse_authority(*uri.authority);
    if (!parts) return std::unexpected(parts.error());
    uri.parts = *parts;
    if (end != std::string_view::npos) {
      if (auto r = split_path(rest.substr(end), uri); !r) return std::unexpected(r.error());
    }
    return uri;
  }

  // "scheme:/path": a scheme but no authority.
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && stop == colon + 1 && colon <= MAX_SCHEME_LENGTH &&
      valid_scheme(text.substr(0, colon))) {
    uri.scheme = text.substr(0, colon);
    if (auto r = split_path(text.substr(colon + 1), uri); !r) return std::unexpected(r.error());
    return uri;
  }

  // Without a scheme only a bare authority ("host[:port]") is a URI.
  if (stop != std::string_view::npos) return std::unexpected("invalid format");
  // A colon here separates a port, not a scheme: "ws:80" is host "ws" with port 80.
  uri.authority = text;
  auto parts = parse_authority(text);
  if (!parts) return std::unexpected(parts.error());
  uri.parts = *parts;
  return uri;
}

}  // namespace

Result<Request> make_request(std::string_view url) {
  std::array<std::uint8_t, 16> key{};
  secure_random_bytes(key);
  return make_request(url, key);
}

Result<Request> make_request(std::string_view url, std::span<const std::uint8_t, 16> key_bytes) {
  auto uri = parse_uri(url);
  if (!uri) return std::unexpected(Error::http_format(uri.error()));
  if (!uri->authority) return std::unexpected(Error::url(Url::no_host_name));

  std::string_view host_header = *uri->authority;
  // parse_authority has refused a second '@', so what follows this one is the host and port as
  // written: "user:pw@h:9000" gives "h:9000".
  if (const auto at = host_header.find('@'); at != std::string_view::npos)
    host_header = host_header.substr(at + 1);
  if (host_header.empty()) return std::unexpected(Error::url(Url::empty_host_name));

  Request request;
  // Schemes are case-insensitive; dialling compares the canonical lower case.
  request.scheme = std::string(uri->scheme);
  for (char& c : request.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  request.host = std::string(uri->parts.host);
  request.port = uri->parts.port;
  request.host_header = std::string(host_header);
  request.target = uri->path.empty() ? "/" : std::string(uri->path);
  if (uri->query) {
    request.target += '?';
    request.target += *uri->query;
  }
  request.key = base64(key_bytes);
  return request;
}

// Brackets decide the family, so "::1" without them is tried as IPv4 and gives std::nullopt. The
// size test keeps front() off an empty view.
std::optional<boost::asio::ip::address> literal_address(std::string_view host) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return ip::address(v6);
    return std::nullopt;
  }
  const auto v4 = ip::make_address_v4(std::string(host), ec);
  if (!ec) return ip::address(v4);
  return std::nullopt;
}

}  // namespace tandrel::ws
