// The connection over wss:// in this process, for what the relay cannot be
// made to show from outside: a send that has to wait for the rest of a
// message of the bridge's while nothing else reads.

#include "tls_fixture.hpp"
#include "ws/connection.hpp"
#include "ws/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace wsshim_e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(TlsConnection, SendThatWaitsForTheBridgesTicketReadsForItselfWhenNobodyElseDoes) {
  auto pki = make_pki();
  const TrustCa trust(*pki);
  Bridge bridge(long_ticket_config(*pki));
  auto request = tandrel::ws::make_request(bridge.url());
  ASSERT_TRUE(request.has_value());

  asio::io_context io;
  asio::thread_pool lookups(1);
  std::promise<std::string> opened;      // empty once the connection is open
  std::atomic<bool> half_in = false;     // the bridge has sent half a ticket
  std::promise<std::string> sent;        // the send's outcome, empty when it went
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connected = co_await tandrel::ws::connect(*request, lookups.get_executor());
        if (!connected) {
          opened.set_value(connected.error().text());
          co_return;
        }
        opened.set_value("");
        tandrel::ws::Connection& connection = connected->connection;
        asio::steady_timer poll(co_await asio::this_coro::executor);
        for (int i = 0; i < 1000 && !half_in; ++i) {
          poll.expires_after(10ms);
          co_await poll.async_wait(asio::use_awaitable);
        }
        // The receiving side takes the half ticket in, then stops reading.
        asio::steady_timer stop(co_await asio::this_coro::executor, 500ms);
        (void)co_await (connection.next() || stop.async_wait(asio::use_awaitable));
        const std::string datagram = "goes out all the same";
        auto result = co_await connection.send(tandrel::ws::MessageKind::binary,
                                               std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                                         datagram.size()));
        sent.set_value(result ? "" : result.error().text());
      },
      asio::detached);
  std::jthread runner([&] { io.run(); });
  // Whatever happens to the test, the runner is stopped before it is joined.
  struct Stop {
    asio::io_context& io;
    ~Stop() { io.stop(); }
  } stop_first{io};
  auto opened_result = opened.get_future();

  ASSERT_TRUE(bridge.accept(10s));
  ASSERT_TRUE(bridge.open());
  ASSERT_EQ(opened_result.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(opened_result.get(), "");
  ASSERT_TRUE(bridge.queue_ticket());
  ASSERT_GT(bridge.held_records(), 2u);
  ASSERT_TRUE(bridge.flush_records(1));
  half_in = true;

  // The send waits for the rest of the ticket...
  auto sent_result = sent.get_future();
  EXPECT_EQ(sent_result.wait_for(1500ms), std::future_status::timeout) << "the send did not wait for the ticket";
  // ...and goes once it is in, read by the send itself.
  ASSERT_TRUE(bridge.flush());
  auto frame = bridge.read_frame(5s);
  ASSERT_TRUE(frame.has_value()) << "the send never went";
  EXPECT_EQ(frame->payload, "goes out all the same");
  ASSERT_EQ(sent_result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sent_result.get(), "");
}

}  // namespace
}  // namespace wsshim_e2e
