/*
 * Checks make_request against tables of URLs, accepted and refused. The tables use fixed key
 * bytes, so the resulting key can be compared with a known string; the last test draws random keys
 * and looks at their shape and difference instead. Refusals are compared by their full text, which
 * ties the rows to the parser's message and to the prefix that Error puts before it. The length
 * test sits on the limits themselves, so a shift by one character shows up.
 */
#include "ws/url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tandrel::ws {
namespace {

constexpr std::array<std::uint8_t, 16> KEY_BYTES{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Goes through the overload that takes the key, so that equal URLs give equal requests.
Result<Request> request(std::string_view url) { return make_request(url, KEY_BYTES); }

// One accepted URL and the fields it must give. host excludes the port while host_header keeps it;
// the key is the same for all rows and is therefore not a column.
struct Good {
  std::string url;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string host_header;
  std::string target;
};

TEST(MakeRequest, GoodUrls) {
  const Good cases[] = {
      {"ws://127.0.0.1:8080/", "ws", "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"ws://127.0.0.1:8080", "ws", "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"ws://bridge.example/a/b", "ws", "bridge.example", std::nullopt, "bridge.example", "/a/b"},
      // User information is never part of the Host value.
      {"ws://user:pw@bridge.example:9000/relay?x=1&y", "ws", "bridge.example", 9000, "bridge.example:9000",
       "/relay?x=1&y"},
      {"ws://@bridge.example/", "ws", "bridge.example", std::nullopt, "bridge.example", "/"},
      {"wss://bridge.example/", "wss", "bridge.example", std::nullopt, "bridge.example", "/"},
      {"http://bridge.example:80/", "http", "bridge.example", 80, "bridge.example:80", "/"},
      {"WS://Bridge.Example/", "ws", "Bridge.Example", std::nullopt, "Bridge.Example", "/"},
      {"ws://[::1]:9000/ws", "ws", "[::1]", 9000, "[::1]:9000", "/ws"},
      {"ws://[2001:db8::7]/", "ws", "[2001:db8::7]", std::nullopt, "[2001:db8::7]", "/"},
      {"ws://[::ffff:10.0.0.1]:1/", "ws", "[::ffff:10.0.0.1]", 1, "[::ffff:10.0.0.1]:1", "/"},
      // An empty path before a query still becomes "/".
      {"ws://h?q=1", "ws", "h", std::nullopt, "h", "/?q=1"},
      {"ws://h/p%20q?a=%2F", "ws", "h", std::nullopt, "h", "/p%20q?a=%2F"},
      // A fragment is never sent.
      {"ws://h/chat#part", "ws", "h", std::nullopt, "h", "/chat"},
      {"ws://h:65535#x", "ws", "h", 65535, "h:65535", "/"},
      // A bare authority: no scheme, left for dialling to refuse.
      {"localhost:9000", "", "localhost", 9000, "localhost:9000", "/"},
      {"localhost", "", "localhost", std::nullopt, "localhost", "/"},
      {"[::1]:80", "", "[::1]", 80, "[::1]:80", "/"},
  };
  for (const Good& c : cases) {
    const auto r = request(c.url);
    // Leaves the test at the first refused URL, so the lines below may dereference r. The message
    // is built only on failure, when there is an error to read.
    ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().text();
    EXPECT_EQ(r->scheme, c.scheme) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->host_header, c.host_header) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    // Base64 turns three bytes into four characters: the first group, 0 1 2, gives "AAEC".
    EXPECT_EQ(r->key, "AAECAwQFBgcICQoLDA0ODw==") << c.url;
  }
}

// Some rows also fix which check speaks first. Brackets are legal somewhere in a URI, so "[x]"
// passes the test of the whole text and fails as a path. Port 65536 fails by value, 123456 by its
// six digits.
TEST(MakeRequest, BadUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "HTTP format error: empty string"},
      {"ws://host/a b", "HTTP format error: invalid uri character"},
      {" ws://host/", "HTTP format error: invalid uri character"},
      {"ws://host/\x7f", "HTTP format error: invalid uri character"},
      {"ws://host/caf\xc3\xa9", "HTTP format error: invalid uri character"},
      {"ws://host/a{b}", "HTTP format error: invalid uri character"},
      {"ws://host/%zz", "HTTP format error: invalid uri character"},
      {"ws://host/%4", "HTTP format error: invalid uri character"},
      {"ws://host/[x]", "HTTP format error: invalid uri character"},
      {"ws://host/a#b#c", "HTTP format error: invalid uri character"},
      {"://host/", "HTTP format error: scheme missing"},
      {"1ws://host/", "HTTP format error: invalid scheme"},
      {"w_s://host/", "HTTP format error: invalid scheme"},
      {std::string(65, 'w') + "://host/", "HTTP format error: scheme too long"},
      {"ws://a@b@c/", "HTTP format error: invalid authority"},
      {"ws://[::1/", "HTTP format error: invalid authority"},
      {"ws://[zz]/", "HTTP format error: invalid authority"},
      {"ws://[::1]x/", "HTTP format error: invalid authority"},
      {"ws://:80/", "HTTP format error: invalid authority"},
      {"ws://ho!st[/", "HTTP format error: invalid authority"},
      {"ws://host:abc/", "HTTP format error: invalid port"},
      {"ws://host:65536/", "HTTP format error: invalid port"},
      {"ws://host:123456/", "HTTP format error: invalid port"},
      {"ws://host:/", "HTTP format error: invalid port"},
      {"localhost:x", "HTTP format error: invalid port"},
      // Without a scheme nothing may follow the authority.
      {"localhost/chat", "HTTP format error: invalid format"},
      {"localhost:9000/", "HTTP format error: invalid format"},
      {"localhost?x", "HTTP format error: invalid format"},
      {"/chat", "URL error: No host name in the URL"},
      {"ws:/chat", "URL error: No host name in the URL"},
      {"ws://", "URL error: URL contains empty host name"},
      {"ws:///chat", "URL error: URL contains empty host name"},
      {"ws://user@/chat", "URL error: URL contains empty host name"},
  };
  for (const auto& [url, text] : cases) {
    const auto r = request(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().text(), text) << url;
  }
}

TEST(MakeRequest, LengthLimits) {
  const std::string prefix = "ws://h/";
  // The prefix has 7 characters, so 65527 letters bring the text to exactly 65534, the longest
  // accepted. One more letter must be refused.
  const std::string longest = prefix + std::string(MAX_URL_LENGTH - prefix.size(), 'a');
  EXPECT_TRUE(request(longest).has_value());
  const auto too_long = request(longest + "a");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "HTTP format error: uri too long");

  // A scheme of 64 letters is the longest accepted; the row with 65 in BadUrls covers the other
  // side.
  EXPECT_TRUE(request(std::string(MAX_SCHEME_LENGTH, 'w') + "://h/").has_value());
}

// Two keys of 16 random bytes agree by chance once in 2^128 pairs, so the inequality does not make
// the test flaky.
TEST(MakeRequest, FreshKeyEveryTime) {
  const auto a = make_request("ws://h/");
  const auto b = make_request("ws://h/");
  ASSERT_TRUE(a && b);
  // Sixteen bytes are five groups of three and one byte over: 5 * 4 characters plus a last group
  // of 4, which ends in two padding signs.
  EXPECT_EQ(a->key.size(), 24u);
  EXPECT_TRUE(a->key.ends_with("=="));
  EXPECT_NE(a->key, b->key);
}

}  // namespace
}  // namespace tandrel::ws
