// The tunnel through a proxy, cut at every byte of the proxy's replies: the
// test bridge plays the proxy (it speaks no HTTP or TLS of its own here),
// sends the first n bytes of a correct exchange and then ends as the case
// says: a FIN, a reset, or silence until the caller's deadline. Every
// shorter run must end with its own report, never hang, never report a
// tunnel it did not get.

#include "ws/awaited.hpp"
#include "ws/byte_stream.hpp"
#include "ws/proxy_env.hpp"
#include "ws/tunnel.hpp"

#include "bridge/bridge.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

namespace tandrel::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test_bridge::Bridge;
using test_bridge::Script;

// The bridge's address as the client asks the proxy for it.
constexpr const char* TARGET_HOST = "127.0.0.1";
constexpr std::uint16_t TARGET_PORT = 8080;

// How long a silent proxy is given: the opening deadline's part, short
// here so that each silent step costs little.
constexpr auto SILENCE_DEADLINE = 100ms;

enum class Ending { fin, reset, silence };

const char* name_of(Ending ending) {
  switch (ending) {
    case Ending::fin: return "FIN";
    case Ending::reset: return "reset";
    case Ending::silence: return "silence";
  }
  return "?";
}

struct TunnelCase {
  const char* name;
  const char* proxy_url;  // {} is the port
  std::string replies;    // everything the proxy says in a tunnel that opens
};

const TunnelCase CASES[] = {
    {"CONNECT", "http://127.0.0.1:{}", "HTTP/1.1 200 Connection established\r\n\r\n"},
    // Cut in or after the interim reply, the answer is still missing.
    {"CONNECT after 100 Continue", "http://127.0.0.1:{}",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n"},
    // Method choice (login), the login's answer, the CONNECT reply with an
    // IPv4 bound address.
    {"SOCKS5 with login", "socks5://user:secret@127.0.0.1:{}",
     std::string("\x05\x02" "\x01\x00" "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 14)},
};

// The tunnel against a proxy that says the first `played` bytes and then
// ends as `ending` says (having said them all, it stays); std::nullopt when
// the tunnel did not end in time.
std::optional<Result<void>> run_tunnel(const TunnelCase& c, std::size_t played, Ending ending, std::string& shown) {
  Bridge bridge;
  Script script;
  script.connection_only();
  if (played > 0) script.send(c.replies.substr(0, played));
  if (played < c.replies.size() && ending == Ending::fin) script.close();
  if (played < c.replies.size() && ending == Ending::reset) script.reset();
  bridge.play(std::move(script));

  auto proxy = parse_proxy_url(fmt::format(fmt::runtime(c.proxy_url), bridge.port()), "all_proxy");
  EXPECT_TRUE(proxy.has_value());
  if (!proxy) return std::nullopt;
  shown = proxy->shown;

  std::optional<Result<void>> result;
  {
    asio::io_context context;
    tcp::socket client(context);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
    ByteStream stream(std::move(client));
    // The caller's deadline, as the opening's cancels the tunnel.
    asio::cancellation_signal stop;
    asio::steady_timer deadline(context, ending == Ending::silence && played < c.replies.size() ? SILENCE_DEADLINE : 5s);
    deadline.async_wait([&](boost::system::error_code ec) {
      if (!ec) stop.emit(asio::cancellation_type::terminal);
    });
    asio::co_spawn(context, open_tunnel(stream, *proxy, TARGET_HOST, TARGET_PORT, context.get_executor()),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr failure, Result<void> opened) {
                     if (failure) ADD_FAILURE() << "the tunnel threw";
                     else result.emplace(std::move(opened));
                     deadline.cancel();
                   }));
    context.run_for(10s);
  }
  EXPECT_TRUE(bridge.wait_done(5s)) << "the proxy was still waiting for the client to hang up";
  bridge.finish();
  return result;
}

TEST(FailEveryStep, TunnelEndsWithItsReportWhereverTheProxyStops) {
  for (const TunnelCase& c : CASES) {
    for (const Ending ending : {Ending::fin, Ending::reset, Ending::silence}) {
      for (std::size_t played = 0; played <= c.replies.size(); ++played) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << name_of(ending) << " after " << played << " of "
                                          << c.replies.size() << " bytes");
        std::string shown;
        const auto result = run_tunnel(c, played, ending, shown);
        ASSERT_TRUE(result.has_value()) << "the tunnel did not end";
        if (played == c.replies.size()) {
          EXPECT_TRUE(result->has_value()) << result->error().text();
          continue;
        }
        ASSERT_FALSE(result->has_value()) << "the tunnel opened on a reply cut short";
        const Error& error = result->error();
        switch (ending) {
          case Ending::fin:
            EXPECT_EQ(error.text(), "proxy " + shown + " closed the connection before the end of its reply");
            break;
          case Ending::reset:
            // The reset meets the client reading, or writing its next request.
            EXPECT_EQ(error.kind(), Kind::io) << error.text();
            EXPECT_TRUE(error.io_code() == std::errc::connection_reset || error.io_code() == std::errc::broken_pipe)
                << error.text();
            break;
          case Ending::silence:
            EXPECT_EQ(cancelled_while_awaiting(error), Awaited::proxy_reply) << error.text();
            EXPECT_EQ(error.text(), "IO error: Operation canceled while waiting for the proxy's reply");
            break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tandrel::ws
