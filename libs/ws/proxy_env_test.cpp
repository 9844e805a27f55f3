#include "ws/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

namespace tandrel::ws {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  };
}

TEST(ProxyFor, EachVariableInCurlsOrder) {
  struct Case {
    const char* name;
    std::string scheme;
    Env env;
    std::string variable;  // "" for no proxy
  };
  const Case cases[] = {
      {"nothing set", "ws", {}, ""},
      {"ws reads http_proxy", "ws", {{"http_proxy", "p:1"}}, "http_proxy"},
      // A web server sets HTTP_PROXY from a request's Proxy header.
      {"ws ignores HTTP_PROXY", "ws", {{"HTTP_PROXY", "p:1"}}, ""},
      {"ws does not read https_proxy", "ws", {{"https_proxy", "p:1"}}, ""},
      {"wss reads https_proxy", "wss", {{"https_proxy", "p:1"}, {"HTTPS_PROXY", "q:1"}}, "https_proxy"},
      {"wss reads HTTPS_PROXY", "wss", {{"HTTPS_PROXY", "q:1"}, {"all_proxy", "r:1"}}, "HTTPS_PROXY"},
      {"wss does not read http_proxy", "wss", {{"http_proxy", "p:1"}}, ""},
      {"ws falls back to all_proxy", "ws", {{"all_proxy", "r:1"}, {"ALL_PROXY", "s:1"}}, "all_proxy"},
      {"wss falls back to ALL_PROXY", "wss", {{"ALL_PROXY", "s:1"}}, "ALL_PROXY"},
      {"empty counts as unset", "ws", {{"http_proxy", ""}, {"all_proxy", "r:1"}}, "all_proxy"},
      {"empty everywhere", "wss", {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"ALL_PROXY", ""}}, ""},
      {"no_proxy exempts", "ws", {{"http_proxy", "p:1"}, {"no_proxy", "bridge.example"}}, ""},
      {"NO_PROXY exempts", "ws", {{"http_proxy", "p:1"}, {"NO_PROXY", "*"}}, ""},
      {"empty no_proxy gives way to NO_PROXY", "ws", {{"http_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, ""},
      {"no_proxy is read before NO_PROXY", "ws",
       {{"http_proxy", "p:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "bridge.example"}}, "http_proxy"},
      {"no_proxy for another host", "ws", {{"http_proxy", "p:1"}, {"no_proxy", "other.example"}}, "http_proxy"},
      {"other bridge schemes have none", "http", {{"http_proxy", "p:1"}, {"all_proxy", "r:1"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = proxy_for(c.scheme, "bridge.example", lookup(c.env));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().text();
    EXPECT_EQ(proxy->has_value() ? (*proxy)->variable : "", c.variable);
  }
}

TEST(NoProxy, FormsOfTheList) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {" * ", "anything.example", true},
      // A wildcard only as the whole value: in a list "*" is a name.
      {"a.example,*", "bridge.example", false},
      {"*, a.example", "bridge.example", false},
      {"bridge.example", "bridge.example", true},
      {"bridge.example", "BRIDGE.Example", true},
      // A trailing dot, on the host or on the entry, counts for nothing.
      {"bridge.example", "bridge.example.", true},
      {"bridge.example.", "bridge.example", true},
      {".example.", "a.example.", true},
      {"example.", "badexample", false},
      {"example", "a.example", true},
      {".example", "a.example", true},
      {".example", "example", true},
      {"example", "badexample", false},
      {"a.example", "example", false},
      {"other, bridge.example ,x", "bridge.example", true},
      {"other,,x", "bridge.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      // Prefixes that end inside a byte.
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"172.16.0.0/12", "172.15.255.255", false},
      {"2001:db8::/29", "[2001:dbf:ffff::1]", true},
      {"2001:db8::/29", "[2001:dc0::1]", false},
      {"192.168.1.0/33", "192.168.1.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"2001:db8::/32", "[2001:db8:1::5]", true},
      {"2001:db8::/32", "[2001:db9::5]", false},
      {"10.0.0.0/8", "[::1]", false},
      // A name never matches an address range: nothing is looked up.
      {"127.0.0.0/8", "localhost", false},
      {"localhost", "127.0.0.1", false},
      {"", "bridge.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.host);
    EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host), c.bypassed);
  }
}

TEST(ParseProxyUrl, GoodUrls) {
  struct Case {
    const char* url;
    ProxyScheme scheme;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> user;
    std::string password;
    std::string shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", ProxyScheme::http, "127.0.0.1", 3128, std::nullopt, "", "http://127.0.0.1:3128"},
      {"proxy.example", ProxyScheme::http, "proxy.example", 1080, std::nullopt, "", "http://proxy.example:1080"},
      {"HTTP://Proxy.Example:8080/", ProxyScheme::http, "proxy.example", 8080, std::nullopt, "", "http://proxy.example:8080"},
      {"socks5://[::1]:1081", ProxyScheme::socks5, "[::1]", 1081, std::nullopt, "", "socks5://[::1]:1081"},
      {"socks5h://u:p@h", ProxyScheme::socks5h, "h", 1080, "u", "p", "socks5h://h:1080"},
      {"http://bob:s%40cr%3At@h:1/", ProxyScheme::http, "h", 1, "bob", "s@cr:t", "http://h:1"},
      {"http://tok@h:2", ProxyScheme::http, "h", 2, "tok", "", "http://h:2"},
      // An unencoded '@' in the password: the last one ends the user information.
      {"http://bob:a@b@h:3", ProxyScheme::http, "h", 3, "bob", "a@b", "http://h:3"},
      {"  http://h:4  ", ProxyScheme::http, "h", 4, std::nullopt, "", "http://h:4"},
      // The authority ends at the first '/', '?' or '#': an '@' after it
      // does not make what comes before it user information.
      {"http://127.0.0.1:9/a@b", ProxyScheme::http, "127.0.0.1", 9, std::nullopt, "", "http://127.0.0.1:9"},
      {"http://h:5?x=u@v", ProxyScheme::http, "h", 5, std::nullopt, "", "http://h:5"},
      {"http://h:6#u@v", ProxyScheme::http, "h", 6, std::nullopt, "", "http://h:6"},
      // No scheme: user information may come first, and "://" further on
      // is not the end of a scheme.
      {"localhost:3128", ProxyScheme::http, "localhost", 3128, std::nullopt, "", "http://localhost:3128"},
      {"bob:pw@127.0.0.1:3128/cgi?next=http://x", ProxyScheme::http, "127.0.0.1", 3128, "bob", "pw",
       "http://127.0.0.1:3128"},
      {"Socks5h://h:7", ProxyScheme::socks5h, "h", 7, std::nullopt, "", "socks5h://h:7"},
      // Bytes from the environment that would drive a terminal are escaped.
      {"http://h\x1b[2J\xe2\x80\xae:8", ProxyScheme::http, "h\x1b[2j\xe2\x80\xae", 8, std::nullopt, "",
       "http://h\\u{1b}[2j\\u{202e}:8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto proxy = parse_proxy_url(c.url, "http_proxy");
    ASSERT_TRUE(proxy.has_value()) << proxy.error().text();
    EXPECT_EQ(proxy->scheme, c.scheme);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->user, c.user);
    EXPECT_EQ(proxy->password, c.password);
    EXPECT_EQ(proxy->shown, c.shown);
    EXPECT_EQ(proxy->variable, "http_proxy");
  }
}

TEST(ParseProxyUrl, BadUrlsNameTheVariable) {
  const std::pair<const char*, std::string> cases[] = {
      {"https://h:1", "https_proxy: proxy scheme \"https\" not supported (http://, socks5:// and socks5h:// are)"},
      {"socks4://h:1", "https_proxy: proxy scheme \"socks4\" not supported (http://, socks5:// and socks5h:// are)"},
      {"SOCKS4A://h", "https_proxy: proxy scheme \"socks4a\" not supported (http://, socks5:// and socks5h:// are)"},
      {"http://h:0", "https_proxy: invalid proxy URL: invalid port"},
      {"http://h:65536", "https_proxy: invalid proxy URL: invalid port"},
      {"http://h:12x", "https_proxy: invalid proxy URL: invalid port"},
      {"http://:1", "https_proxy: invalid proxy URL: no host"},
      {"http://[::1:1", "https_proxy: invalid proxy URL: unclosed IPv6 address"},
      {"http://[::1]x", "https_proxy: invalid proxy URL: invalid host"},
      {"http://u:%zz@h", "https_proxy: invalid proxy URL: invalid percent-encoding in user information"},
      {"http://u:%4@h", "https_proxy: invalid proxy URL: invalid percent-encoding in user information"},
      {"://h:1", "https_proxy: invalid proxy URL: no host"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    auto proxy = parse_proxy_url(url, "https_proxy");
    ASSERT_FALSE(proxy.has_value());
    EXPECT_EQ(proxy.error().kind(), Kind::proxy);
    EXPECT_EQ(proxy.error().text(), text);
    EXPECT_EQ(proxy.error().to_error().report(), text);
  }
}

// Whatever the shape of the value, what can be shown of it (the proxy as
// shown, or the report) holds nothing of the user information.
TEST(ParseProxyUrl, NeitherUserNorPasswordIsEverShown) {
  const std::pair<const char*, std::string> cases[] = {
      // "://" past the user information: no scheme, so a port of "Secr3t:".
      {"Alice7:Secr3t://x@127.0.0.1:3128", "http_proxy: invalid proxy URL: invalid port"},
      {"Alice7:Secr3t@127.0.0.1:3128/cgi?next=http://x", "http://127.0.0.1:3128"},
      {"http://Alice7:Secr3t@127.0.0.1:3128/", "http://127.0.0.1:3128"},
      {"socks9://Alice7:Secr3t@h:1",
       "http_proxy: proxy scheme \"socks9\" not supported (http://, socks5:// and socks5h:// are)"},
      // A '/' or '?' in the password ends the authority before the '@'.
      {"http://Alice7:Sec/r3t@h:1", "http_proxy: invalid proxy URL: invalid port"},
      {"Alice7:Sec?r3t@h:1", "http_proxy: invalid proxy URL: invalid port"},
      {"Alice7:Secr3t@h:0", "http_proxy: invalid proxy URL: invalid port"},
      {"Alice7:Secr3t@[::1", "http_proxy: invalid proxy URL: unclosed IPv6 address"},
      {"Alice7:Secr3t@", "http_proxy: invalid proxy URL: no host"},
      {"Alice7:Secr3t%zz@h", "http_proxy: invalid proxy URL: invalid percent-encoding in user information"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    auto proxy = parse_proxy_url(url, "http_proxy");
    const std::string shown = proxy ? proxy->shown : proxy.error().to_error().report();
    EXPECT_EQ(shown, text);
    std::string folded = shown;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(folded.find("alice7"), std::string::npos);
    EXPECT_EQ(folded.find("secr3t"), std::string::npos);
    EXPECT_EQ(folded.find("r3t"), std::string::npos);
  }
}

}  // namespace
}  // namespace tandrel::ws
