// From a bridge URL to the request bytes: whatever the URL holds, a
// request that is made is one well-formed HTTP head whose request line and
// Host field carry nothing that could end a line or a field early.

#include "check.hpp"
#include "ws/http_head.hpp"
#include "ws/opening.hpp"
#include "ws/url.hpp"

#include <array>
#include <string>

using namespace tandrel::ws;

namespace {

bool visible_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::array<std::uint8_t, 16> key_bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                               0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
  const auto request = make_request(url, key_bytes);
  if (!request) {
    FUZZ_CHECK(!request.error().text().empty());
    return 0;
  }
  const Request& r = *request;
  FUZZ_CHECK(!r.target.empty() && r.target.front() == '/');
  FUZZ_CHECK(visible_ascii(r.target));
  FUZZ_CHECK(r.target.find('#') == std::string::npos);  // fragments are never sent
  FUZZ_CHECK(!r.host_header.empty() && visible_ascii(r.host_header));
  FUZZ_CHECK(r.host_header.find_first_of("/?#@") == std::string::npos);
  FUZZ_CHECK(r.host_header.find(r.host) != std::string::npos);
  FUZZ_CHECK(r.host.empty() || url.find(r.host) != std::string_view::npos);
  if (r.port) FUZZ_CHECK(!r.host.empty());
  FUZZ_CHECK(r.key.size() == 24 && r.key.ends_with("=="));
  for (char c : r.scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  // Six lines and the empty one, nothing else breaks a line.
  const std::string text = format_request(r);
  FUZZ_CHECK(text.starts_with("GET " + r.target + " HTTP/1.1\r\nHost: " + r.host_header + "\r\n"));
  FUZZ_CHECK(text.ends_with("\r\n\r\n"));
  FUZZ_CHECK(count(text, "\r\n") == 7);
  FUZZ_CHECK(count(text, "\n") == 7);
  FUZZ_CHECK(count(text, " ") == 7);  // two in the request line, one after each field name

  // The same URL gives the same request.
  const auto again = make_request(url, key_bytes);
  FUZZ_CHECK(again && again->target == r.target && again->host_header == r.host_header &&
             again->port == r.port && again->host == r.host && again->scheme == r.scheme);
  return 0;
}
