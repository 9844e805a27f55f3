/*
 * Writes the CONNECT request for a proxy and judges the parsed head of its reply, with no I/O or
 * stored state. The request goes out first, and its reply head then comes to check_connect_reply.
 * A 2xx status is success, and any other becomes a refusal error naming the target and the status.
 * For a 407, login_wanted also gathers the schemes from the Proxy-Authenticate headers into one
 * list, so the error can say what the user might change in the proxy URL.
 */
#include "ws/http_connect.hpp"

#include "diag/escape.hpp"
#include "ws/base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tandrel::ws {

namespace {

// A 407's list of schemes stays a line: a proxy chooses how many and how long.
constexpr std::size_t MAX_SCHEMES_SHOWN = 8;
constexpr std::size_t MAX_SCHEME_SHOWN_BYTES = 64;

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// The schemes of the challenges in one Proxy-Authenticate value: a comma
// list whose elements are either "scheme [params]" or a parameter of the
// challenge before ("realm=..."), commas inside quoted strings not counting.
void add_schemes(std::string_view value, std::vector<std::string>& schemes) {
  std::size_t i = 0;
  // One pass per list element. With `Digest realm="a, b", nonce="x", Basic`, the first pass adds
  // Digest and runs past the quoted comma to the one before nonce. The second drops nonce because
  // '=' follows it, and the third adds Basic.
  while (i < value.size()) {
    while (i < value.size() && (is_blank(value[i]) || value[i] == ',')) ++i;
    const std::size_t from = i;
    while (i < value.size() && is_tchar(value[i])) ++i;
    const std::string_view token = value.substr(from, i - from);
    std::size_t after = i;
    while (after < value.size() && is_blank(value[after])) ++after;
    const bool parameter = after < value.size() && value[after] == '=';
    // The list is shared by the reply's headers, so a scheme repeated in a later header is dropped
    // too; the first spelling stays.
    if (!token.empty() && !parameter &&
        std::ranges::none_of(schemes, [&](const std::string& s) { return same_ignoring_case(s, token); }))
      schemes.emplace_back(token);
    // On to the next comma outside a quoted string.
    bool quoted = false;
    for (; i < value.size() && (quoted || value[i] != ','); ++i) {
      if (quoted && value[i] == '\\') {
        // Steps over the escaped byte, so \" does not end the string. After a final backslash i
        // ends at size() + 1, which is why the loops test with < and not !=.
        ++i;
      } else if (value[i] == '"') {
        quoted = !quoted;
      }
    }
    if (token.empty() && i == from) ++i;  // a byte that starts nothing
  }
}

std::string schemes_shown(const std::vector<std::string>& schemes) {
  std::string out;
  // Ten schemes give the first eight and then ", ...".
  for (std::size_t n = 0; n < schemes.size() && n < MAX_SCHEMES_SHOWN; ++n) {
    if (n > 0) out += ", ";
    out += schemes[n].size() > MAX_SCHEME_SHOWN_BYTES ? schemes[n].substr(0, MAX_SCHEME_SHOWN_BYTES) + "..." : schemes[n];
  }
  if (schemes.size() > MAX_SCHEMES_SHOWN) out += ", ...";
  return diag::escape_control(out);
}

// What a 407 asks for against what wsshim offers.
std::string login_wanted(const Proxy& proxy, const ResponseHead& reply) {
  std::vector<std::string> schemes;
  for (const Header& header : reply.headers)
    if (same_ignoring_case(header.name, "Proxy-Authenticate")) add_schemes(header.value, schemes);
  const bool basic = std::ranges::any_of(schemes, [](const std::string& s) { return same_ignoring_case(s, "Basic"); });
  const std::string asks =
      schemes.empty() ? "the proxy names no scheme" : fmt::format("the proxy asks for {}", schemes_shown(schemes));
  // Tested before `basic`: with a login already in the URL, advice to add one would mislead.
  if (proxy.user) return fmt::format("{}; wsshim offers Basic, from the user and password in the proxy URL", asks);
  if (basic) return fmt::format("{}; put user:password@ (percent-encoded) in the proxy URL", asks);
  return fmt::format("{}; wsshim offers only Basic, from a user and password in the proxy URL", asks);
}

}  // namespace

std::string connect_request(const Proxy& proxy, std::string_view target) {
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  // The login is joined with a colon before encoding: user "a" and password "b" encode "a:b" to
  // "YTpi".
  if (proxy.user) out += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(*proxy.user + ":" + proxy.password));
  out += "\r\n";
  return out;
}

Result<void> check_connect_reply(const Proxy& proxy, const ResponseHead& reply, std::string_view target) {
  if (reply.status >= 200 && reply.status < 300) return {};
  std::string detail = fmt::format("{}: {}", target, Error::http_status(reply.status).inner());
  if (reply.status == 407) detail += fmt::format(" ({})", login_wanted(proxy, reply));
  return std::unexpected(Error::proxy(ProxyError::refused, proxy.shown, detail));
}

}  // namespace tandrel::ws
