#include "ws/http_connect.hpp"
#include "ws/socks5.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tandrel::ws {
namespace {

Proxy proxy_at(std::string_view url) {
  auto proxy = parse_proxy_url(url, "all_proxy");
  EXPECT_TRUE(proxy.has_value());
  return proxy.value_or(Proxy{});
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  const auto span = bytes_of(text);
  return {span.begin(), span.end()};
}

TEST(ConnectRequest, TargetHostAndLogin) {
  EXPECT_EQ(connect_request(proxy_at("http://p:3128"), "bridge.example:443"),
            "CONNECT bridge.example:443 HTTP/1.1\r\nHost: bridge.example:443\r\n\r\n");
  // "Aladdin:open sesame", percent-decoded from the URL.
  EXPECT_EQ(connect_request(proxy_at("http://Aladdin:open%20sesame@p"), "[::1]:80"),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(ConnectReply, TwoHundredsOpenOthersAreRefusals) {
  const Proxy proxy = proxy_at("http://127.0.0.1:3128");
  const std::pair<const char*, std::string> cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy http://127.0.0.1:3128 refused CONNECT bridge.example:443: 407 Proxy Authentication Required (the proxy "
       "asks for Basic; put user:password@ (percent-encoded) in the proxy URL)"},
      {"HTTP/1.0 403 Access violation\r\n\r\n",
       "proxy http://127.0.0.1:3128 refused CONNECT bridge.example:443: 403 Forbidden"},
      {"HTTP/1.1 599 Whatever\r\n\r\n",
       "proxy http://127.0.0.1:3128 refused CONNECT bridge.example:443: 599 <unknown status code>"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "proxy http://127.0.0.1:3128 refused CONNECT bridge.example:443: 101 Switching Protocols"},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(reply);
    auto head = parse_response_head(bytes_of(reply), true);
    ASSERT_TRUE(head.has_value() && head->has_value());
    auto checked = check_connect_reply(proxy, **head, "bridge.example:443");
    EXPECT_EQ(checked ? std::string() : checked.error().text(), text);
  }
}

TEST(ConnectReply, A407NamesTheSchemesAskedAndTheOneOffered) {
  struct Case {
    const char* proxy_url;
    const char* headers;
    const char* said;  // after "407 Proxy Authentication Required "
  };
  const Case cases[] = {
      {"http://u:pw@p:1", "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\n",
       "(the proxy asks for NTLM, Negotiate; wsshim offers Basic, from the user and password in the proxy URL)"},
      // A comma inside a quoted string separates nothing.
      {"http://p:1", "Proxy-Authenticate: basic realm=\"proxy, inc\"\r\n",
       "(the proxy asks for basic; put user:password@ (percent-encoded) in the proxy URL)"},
      // Parameters of a challenge are no schemes, nor is a scheme asked twice.
      {"http://p:1",
       "Proxy-Authenticate: Digest realm=\"x\", nonce=\"a,b\", Negotiate abc==\r\nProxy-Authenticate: NEGOTIATE\r\n",
       "(the proxy asks for Digest, Negotiate; wsshim offers only Basic, from a user and password in the proxy URL)"},
      {"http://u:pw@p:1", "",
       "(the proxy names no scheme; wsshim offers Basic, from the user and password in the proxy URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string reply = std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") + c.headers + "\r\n";
    auto head = parse_response_head(bytes_of(reply), true);
    ASSERT_TRUE(head.has_value() && head->has_value());
    auto checked = check_connect_reply(proxy_at(c.proxy_url), **head, "b:1");
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().text(),
              std::string("proxy http://p:1 refused CONNECT b:1: 407 Proxy Authentication Required ") + c.said);
  }
}

TEST(Socks5, GreetingAndLogin) {
  EXPECT_EQ(socks_greeting(proxy_at("socks5://p")), (std::vector<std::uint8_t>{5, 1, 0}));
  const Proxy login = proxy_at("socks5://al%69ce:pw@p");
  EXPECT_EQ(socks_greeting(login), (std::vector<std::uint8_t>{5, 2, 0, 2}));
  auto sent = socks_login(login);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, bytes(std::string("\x01\x05" "alice" "\x02" "pw", 10)));
  EXPECT_FALSE(socks_login(proxy_at(std::string("socks5://u:") + std::string(256, 'x') + "@p")).has_value());
}

TEST(Socks5, MethodAndLoginRepliesFieldByField) {
  const Proxy none = proxy_at("socks5://p:1");
  const Proxy login = proxy_at("socks5://u:pw@p:1");
  using Reply = std::array<std::uint8_t, SOCKS_CHOICE_BYTES>;
  EXPECT_EQ(socks_login_wanted(none, Reply{5, 0}), false);
  EXPECT_EQ(socks_login_wanted(login, Reply{5, 0}), false);
  EXPECT_EQ(socks_login_wanted(login, Reply{5, 2}), true);
  EXPECT_EQ(socks_login_wanted(none, Reply{5, 2}).error().text(),
            "proxy socks5://p:1 sent a malformed SOCKS5 reply: method 2 chosen, not offered");
  EXPECT_EQ(socks_login_wanted(none, Reply{5, 0xFF}).error().text(),
            "proxy socks5://p:1 accepts none of the SOCKS5 authentication methods offered (none)");
  EXPECT_EQ(socks_login_wanted(none, Reply{'H', 'T'}).error().text(),
            "proxy socks5://p:1 does not speak SOCKS5 (version 72 in its reply)");
  EXPECT_TRUE(check_socks_login(login, Reply{1, 0}).has_value());
  // Some servers answer the login with the SOCKS version.
  EXPECT_TRUE(check_socks_login(login, Reply{5, 0}).has_value());
  EXPECT_EQ(check_socks_login(login, Reply{1, 1}).error().text(), "proxy socks5://p:1: SOCKS5 authentication failed");
  EXPECT_EQ(check_socks_login(login, Reply{9, 0}).error().text(),
            "proxy socks5://p:1 sent a malformed SOCKS5 reply: login reply version 9");
}

TEST(Socks5, ConnectByAddressOrName) {
  const Proxy proxy = proxy_at("socks5h://p");
  const auto v4 = boost::asio::ip::make_address("127.0.0.1");
  const auto v6 = boost::asio::ip::make_address("::1");
  EXPECT_EQ(socks_connect(proxy, "", v4, 443).value(), (std::vector<std::uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 1, 0xBB}));
  std::vector<std::uint8_t> six{5, 1, 0, 4};
  for (int i = 0; i < 15; ++i) six.push_back(0);
  six.insert(six.end(), {1, 0, 80});
  EXPECT_EQ(socks_connect(proxy, "", v6, 80).value(), six);
  EXPECT_EQ(socks_connect(proxy, "b.example", std::nullopt, 8080).value(),
            bytes(std::string("\x05\x01\x00\x03\x09" "b.example" "\x1f\x90", 16)));
  EXPECT_FALSE(socks_connect(proxy, std::string(256, 'n'), std::nullopt, 1).has_value());
}

TEST(Socks5, ConnectReplyFieldByField) {
  const Proxy proxy = proxy_at("socks5://127.0.0.1:1080");
  using Head = std::array<std::uint8_t, SOCKS_REPLY_HEAD_BYTES>;
  const std::string who = "proxy socks5://127.0.0.1:1080 ";
  struct Case {
    Head head;
    std::string outcome;  // bytes left to read, or the error's text
  };
  const Case cases[] = {
      {{5, 0, 0, 1, 127}, "5"},
      {{5, 0, 0, 4, 0}, "17"},
      {{5, 0, 0, 3, 9}, "11"},
      {{5, 5, 0, 1, 0}, who + "could not connect to b:1: connection refused by destination host"},
      {{5, 2, 0, 1, 0}, who + "could not connect to b:1: connection not allowed by ruleset"},
      {{5, 4, 0, 1, 0}, who + "could not connect to b:1: host unreachable"},
      {{5, 9, 0, 1, 0}, who + "could not connect to b:1: unassigned reply code 9"},
      {{4, 0, 0, 1, 0}, who + "sent a malformed SOCKS5 reply: version 4"},
      {{5, 0, 1, 1, 0}, who + "sent a malformed SOCKS5 reply: reserved byte 1"},
      {{5, 0, 0, 2, 0}, who + "sent a malformed SOCKS5 reply: address type 2"},
  };
  for (const Case& c : cases) {
    auto rest = socks_reply_rest(proxy, c.head, "b:1");
    EXPECT_EQ(rest ? std::to_string(*rest) : rest.error().text(), c.outcome);
  }
}

}  // namespace
}  // namespace tandrel::ws
