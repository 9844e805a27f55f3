// The tunnel over loopback: the test bridge plays the proxy and says its
// replies as a slow proxy or link would, in small pieces; a SOCKS5 proxy
// played here answers one CONNECT per connection, for the bridge's next
// address.

#include "ws/proxy_env.hpp"
#include "ws/tunnel.hpp"

#include "bridge/bridge.hpp"
#include "ws/test/run_coroutine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace tandrel::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test_bridge::Bridge;
using test_bridge::Script;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a proxy says, and how: in writes of `piece` bytes (0: one write)
// `pause` apart.
struct Said {
  std::string replies;
  std::size_t piece = 0;
  std::chrono::microseconds pause = 300us;
};

// open_tunnel() to 127.0.0.1:8080 through the proxy `url` ({} its port)
// that says `said`; the error's text, or "" for a tunnel that opened.
std::string tunnel_through(const char* url, const Said& said, std::string& shown) {
  Bridge bridge;
  Script script;
  script.connection_only().send(said.replies, said.piece, said.pause);
  bridge.play(std::move(script));
  auto proxy = parse_proxy_url(fmt::format(fmt::runtime(url), bridge.port()), "all_proxy");
  EXPECT_TRUE(proxy.has_value());
  if (!proxy) return "no proxy";
  shown = proxy->shown;
  asio::io_context context;
  tcp::socket client(context);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
  ByteStream stream(std::move(client));
  auto opened = test::run_coroutine(context, [&] {
    return open_tunnel(stream, *proxy, "127.0.0.1", 8080, context.get_executor());
  });
  if (!opened) return "the tunnel did not end";
  return *opened ? std::string() : opened->error().text();
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A reply of exactly `size` bytes, padded in a header.
std::string reply_of(std::size_t size) {
  const std::string start = "HTTP/1.1 200 Connection established\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(TunnelOverLoopback, RepliesInSmallPiecesOpenTheTunnel) {
  const std::string socks_open = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  struct Case {
    const char* name;
    const char* url;
    Said said;
  };
  const Case cases[] = {
      // 70 bytes, one each 50 ms: a slow link, not a flood.
      {"CONNECT reply a byte at a time", "http://127.0.0.1:{}",
       {"HTTP/1.1 200 Connection established\r\nProxy-agent: a-slow-proxy/1.0\r\n\r\n", 1, 50ms}},
      {"CONNECT reply in 200 pieces", "http://127.0.0.1:{}", {reply_of(200), 1, 2ms}},
      {"100 Continue, then 200", "http://127.0.0.1:{}",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n"}},
      // Each piece ends inside a head, so the next head starts in the
      // bytes read with the one before.
      {"eight interim replies, in pieces, then 200", "http://127.0.0.1:{}",
       {repeated("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n", 4) +
            "HTTP/1.0 200 OK\r\n\r\n",
        7}},
      {"SOCKS5 method, login and CONNECT replies a byte at a time", "socks5://u:pw@127.0.0.1:{}",
       {bytes({5, 2, 1, 0}) + socks_open, 1, 1ms}},
      {"SOCKS5 CONNECT reply with a name, a byte at a time", "socks5://127.0.0.1:{}",
       {bytes({5, 0, 5, 0, 0, 3, 9}) + "b.example" + bytes({0x1f, 0x90}), 1, 1ms}},
      // Some servers answer the login with the SOCKS version.
      {"SOCKS5 login reply of version 5", "socks5://u:pw@127.0.0.1:{}", {bytes({5, 2, 5, 0}) + socks_open}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    EXPECT_EQ(tunnel_through(c.url, c.said, shown), "");
  }
}

TEST(TunnelOverLoopback, RepliesThatEndTheRunWithTheirOwnText) {
  struct Case {
    const char* name;
    std::string replies;
    std::string text;  // after "proxy {shown} "
  };
  const Case cases[] = {
      {"bytes after a 200", "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x\r\n",
       "sent bytes after its reply, before the bridge could speak"},
      {"bytes after a 200 that came after a 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01",
       "sent bytes after its reply, before the bridge could speak"},
      {"nine interim replies", repeated("HTTP/1.1 100 Continue\r\n\r\n", 9) + "HTTP/1.1 200 OK\r\n\r\n",
       "sent more than 8 interim (1xx) replies"},
      {"a head past 64 KiB", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p'),
       "sent a reply head longer than 65536 bytes"},
      // The bound is on all the heads together.
      {"interim replies past 64 KiB together",
       repeated("HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 4),
       "sent a reply head longer than 65536 bytes"},
      {"101 is no interim reply", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "refused CONNECT 127.0.0.1:8080: 101 Switching Protocols"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    const std::string text = tunnel_through("http://127.0.0.1:{}", {c.replies}, shown);
    EXPECT_EQ(text, "proxy " + shown + " " + c.text);
  }
}

// A SOCKS5 proxy without login that answers the n-th connection's CONNECT
// with codes[n]; `asked` gets each IPv4 address asked for.
struct SocksPlay {
  std::vector<std::uint8_t> codes;
  std::vector<std::string> asked;
  std::vector<tcp::socket> kept;  // open until the test ends
};

asio::awaitable<void> play_socks(tcp::acceptor& acceptor, SocksPlay& play) {
  for (const std::uint8_t code : play.codes) {
    auto [accepted, socket] = co_await acceptor.async_accept(use_tuple);
    if (accepted) co_return;
    std::array<std::uint8_t, 3> greeting{};
    auto [greeted, n1] = co_await asio::async_read(socket, asio::buffer(greeting), use_tuple);
    if (greeted) co_return;
    const std::array<std::uint8_t, 2> choice{5, 0};
    auto [chosen, n2] = co_await asio::async_write(socket, asio::buffer(choice), use_tuple);
    if (chosen) co_return;
    std::array<std::uint8_t, 10> request{};
    auto [requested, n3] = co_await asio::async_read(socket, asio::buffer(request), use_tuple);
    if (requested) co_return;
    play.asked.push_back(asio::ip::address_v4({request[4], request[5], request[6], request[7]}).to_string());
    const std::array<std::uint8_t, 10> reply{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    auto [replied, n4] = co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
    if (replied) co_return;
    play.kept.push_back(std::move(socket));
  }
}

TEST(TunnelOverLoopback, Socks5TriesTheNextAddressOfTheBridge) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> codes;
    std::string outcome;  // "" opened, else after "proxy {shown} "
    std::vector<std::string> asked;
  };
  const std::vector<std::string> both{"127.0.0.3", "127.0.0.1"};
  const Case cases[] = {
      {"refused, then open", {5, 0}, "", both},
      {"network unreachable, then open", {3, 0}, "", both},
      {"each unreachable: the last one's report", {5, 4},
       "could not connect to bridge.test:8080: host unreachable", both},
      {"a refusal of the proxy's own: no next address", {2, 0},
       "could not connect to bridge.test:8080: connection not allowed by ruleset", {"127.0.0.3"}},
  };
  const std::vector<asio::ip::address> addresses{asio::ip::make_address("127.0.0.3"),
                                                 asio::ip::make_address("127.0.0.1")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    auto proxy = parse_proxy_url(fmt::format("socks5://127.0.0.1:{}", port), "all_proxy");
    ASSERT_TRUE(proxy.has_value());
    SocksPlay play{c.codes, {}, {}};
    asio::co_spawn(context, play_socks(acceptor, play), asio::detached);
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    ByteStream stream(std::move(client));
    auto opened = test::run_coroutine(context, [&]() -> asio::awaitable<Result<void>> {
      auto result = co_await open_socks_tunnel(stream, *proxy, "bridge.test", addresses, 8080, context.get_executor());
      acceptor.close();
      co_return result;
    });
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened ? std::string() : opened->error().text(),
              c.outcome.empty() ? std::string() : "proxy " + proxy->shown + " " + c.outcome);
    EXPECT_EQ(play.asked, c.asked);
  }
}

}  // namespace
}  // namespace tandrel::ws
