/*
 * Runs the two forwarding coroutines between a pair of UDP sockets and a WebSocket, with real
 * loopback sockets on the UDP side and in-memory fakes on the WebSocket side. Both halves share
 * the fixture's address cell: the UDP half stores the source of incoming datagrams there, and the
 * WebSocket half reads it to know where to send. Tests queue datagrams or script stream items
 * first, then drive the io_context until the half ends or a helper stops it, and finally inspect
 * the fake sink or the client socket. A stopped io_context has to be restarted before a second run
 * in the same test.
 */
#include "shim/forward.hpp"
#include "ws/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace tandrel_wsbridge::shim {
namespace {

namespace ws = tandrel::ws;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t ACE_LOGIN = 9100;
constexpr std::uint16_t ACE_WORLD = 9101;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Builds the wire form of a frame: the port as two bytes, high byte first, then the payload. Port
// 9100 is 0x238C, so its frames start with 0x23, 0x8C. An empty payload gives a frame of two
// bytes.
Bytes frame_of(std::uint16_t port, std::string_view payload) {
  Bytes f(2 + payload.size());
  f[0] = std::uint8_t(port >> 8);
  f[1] = std::uint8_t(port & 0xff);
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

// Records every message; fails every send once `failure` is set.
struct FakeSink {
  // Held by shared pointer because the sink is passed by value: the copy inside the coroutine
  // appends to the same vector that the test reads afterwards.
  std::shared_ptr<std::vector<Bytes>> sent = std::make_shared<std::vector<Bytes>>();
  std::shared_ptr<std::optional<ws::Error>> failure = std::make_shared<std::optional<ws::Error>>();

  asio::awaitable<ws::Result<void>> send_binary(std::span<const std::uint8_t> message) {
    // Checked before the message is recorded, so a failed send leaves nothing in `sent`.
    if (*failure) co_return std::unexpected(**failure);
    // The bytes are copied, since the span need not stay valid once the send has finished.
    sent->emplace_back(message.begin(), message.end());
    co_return ws::Result<void>{};
  }
};

// Hands out scripted items, running each step's action first; the end
// once the script is done.
struct FakeStream {
  struct Step {
    // Runs inside next(), just before its item is returned. A script can thus change the address
    // cell between two frames, at a point where the previous frame has already been handed out.
    std::function<void()> before;
    ws::Item item;
  };
  std::shared_ptr<std::deque<Step>> steps = std::make_shared<std::deque<Step>>();

  void message(ws::MessageKind kind, Bytes data, std::function<void()> before = {}) {
    steps->push_back({std::move(before), ws::Message{kind, std::move(data), std::nullopt}});
  }
  void binary(std::uint16_t port, std::string_view payload, std::function<void()> before = {}) {
    message(ws::MessageKind::binary, frame_of(port, payload), std::move(before));
  }
  // Queues a read failure, which is distinct from the end of the stream: the end is an item that
  // holds no message.
  void error(ws::Error e) { steps->push_back({{}, std::unexpected(std::move(e))}); }

  asio::awaitable<ws::Item> next() {
    if (steps->empty()) co_return ws::Item{std::nullopt};
    Step step = std::move(steps->front());
    steps->pop_front();
    if (step.before) step.before();
    co_return std::move(step.item);
  }
};

class Forward : public ::testing::Test {
 protected:
  // Declared before the sockets, which refer to it and must be destroyed first.
  asio::io_context io;
  // Port 0 lets the system choose a free port. 9100 and 9101 are therefore labels inside frames
  // here, not the ports these sockets are bound to.
  SharedUdpSocket login{udp::socket(io, loopback(0))};
  SharedUdpSocket world{udp::socket(io, loopback(0))};
  udp::socket client{io, loopback(0)};
  ClientAddrCell cell;

  static udp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }
  udp::endpoint login_addr() const { return login.socket().local_endpoint(); }
  udp::endpoint world_addr() const { return world.socket().local_endpoint(); }

  void client_send(const udp::endpoint& to, const Bytes& payload) { client.send_to(asio::buffer(payload), to); }

  // Datagrams that reached the client within a short wait: payload -> sender.
  std::vector<std::pair<std::string, udp::endpoint>> client_received() {
    std::vector<std::pair<std::string, udp::endpoint>> got;
    client.non_blocking(true);
    // `idle` counts failed polls and is not reset by a datagram, so the loop ends after 50 polls
    // that found nothing, each followed by a sleep of at least 1 ms.
    for (int idle = 0; idle < 50;) {
      // Larger than the biggest payload a frame may carry (4096 bytes), so no forwarded datagram
      // is cut.
      std::array<char, 8192> buf;
      udp::endpoint from;
      boost::system::error_code ec;
      auto n = client.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) {
        ++idle;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      got.emplace_back(std::string(buf.data(), n), from);
    }
    return got;
  }

  // Runs the udp→ws half until the sink holds `count` messages (or the
  // half ends), then tears it down like the driver does.
  std::optional<Result<void>> run_udp_to_ws(FakeSink sink, std::size_t count, int patience_ms = 2000) {
    using namespace asio::experimental::awaitable_operators;
    // The stop condition: looks at the sink about once a millisecond and finishes when it holds
    // `count` messages or after `patience_ms` rounds. The second limit keeps a test from hanging
    // when the messages don't come.
    auto enough = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io);
      for (int i = 0; i < patience_ms && sink.sent->size() < count; ++i) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // `||` completes with whichever side finishes first and cancels the other. The lambda's
    // references stay valid because io.run() below returns after both sides are done.
    auto done = asio::co_spawn(io, forward_udp_to_ws(sink, login, world, cell, ACE_LOGIN, ACE_WORLD) || enough(),
                               asio::use_future);
    io.run();
    auto finished = done.get();
    // Index 0 means that the half ended by itself, and its result is passed on. Otherwise the stop
    // condition won, and the caller gets nullopt.
    if (finished.index() == 0) return std::get<0>(finished);
    return std::nullopt;
  }

  Result<void> run_ws_to_udp(FakeStream stream) {
    // No stop condition is needed here: the scripted stream runs out, and that ends the half.
    auto done = asio::co_spawn(io, forward_ws_to_udp(stream, login, world, cell, ACE_LOGIN, ACE_WORLD),
                               asio::use_future);
    io.run();
    return done.get();
  }
};

TEST_F(Forward, StampsEachDatagramWithTheAcePortOfItsSocket) {
  const Bytes full(frame::MAX_PACKET_BYTES, 0xab);
  client_send(world_addr(), bytes("world one"));
  client_send(login_addr(), bytes("login one"));
  // An empty datagram is still a datagram and must come out as a frame holding just the port.
  client_send(login_addr(), {});
  client_send(world_addr(), full);

  FakeSink sink;
  EXPECT_FALSE(run_udp_to_ws(sink, 4).has_value()) << "the half never ends by itself";

  // Datagrams of one socket keep their order, but the order between the two sockets is not fixed,
  // so messages are grouped by port before comparing.
  std::map<std::uint16_t, std::vector<Bytes>> by_port;
  for (const Bytes& m : *sink.sent) by_port[std::uint16_t(m[0] << 8 | m[1])].push_back(m);
  ASSERT_EQ(by_port[ACE_LOGIN].size(), 2u);
  ASSERT_EQ(by_port[ACE_WORLD].size(), 2u);
  EXPECT_EQ(by_port[ACE_LOGIN][0], frame_of(ACE_LOGIN, "login one"));
  EXPECT_EQ(by_port[ACE_LOGIN][1], frame_of(ACE_LOGIN, ""));  // the port alone
  EXPECT_EQ(by_port[ACE_WORLD][0], frame_of(ACE_WORLD, "world one"));
  EXPECT_EQ(by_port[ACE_WORLD][1].size(), frame::MAX_PACKET_BYTES + 2);
  EXPECT_EQ(*cell.try_read()->value(), client.local_endpoint());
}

TEST_F(Forward, DropsADatagramTooLongForAFrameAndGoesOn) {
  udp::socket other(io, loopback(0));
  // One byte over the limit, from a second socket so that the recorded source can be told apart
  // from `client`.
  other.send_to(asio::buffer(Bytes(frame::MAX_PACKET_BYTES + 1, 1)), login_addr());
  FakeSink sink;
  // Nothing will reach the sink, so this run lasts its full 100 rounds. The missing result shows
  // that the long datagram did not end the half with an error.
  EXPECT_FALSE(run_udp_to_ws(sink, 1, 100).has_value());
  EXPECT_TRUE(sink.sent->empty());
  // Its source is still recorded, as for any datagram.
  EXPECT_EQ(*cell.try_read()->value(), other.local_endpoint());

  // The first run left the io_context stopped; without this, run() would return at once and the
  // future would not become ready.
  io.restart();
  client_send(login_addr(), bytes("next"));
  EXPECT_FALSE(run_udp_to_ws(sink, 1).has_value());
  ASSERT_EQ(sink.sent->size(), 1u);
  EXPECT_EQ((*sink.sent)[0], frame_of(ACE_LOGIN, "next"));
}

TEST_F(Forward, FailedSendEndsTheHalfAfterTheSourceWasRecorded) {
  client_send(world_addr(), bytes("x"));
  FakeSink sink;
  *sink.failure = ws::Error::protocol(ws::ProtocolError::send_after_closing);
  auto ended = run_udp_to_ws(sink, 1);
  ASSERT_TRUE(ended.has_value());
  // Two layers: the optional says that the half ended by itself, the result inside it that it
  // ended with an error.
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().report(),
            "ws send\n\nCaused by:\n"
            "    0: WebSocket protocol error: Sending after closing is not allowed\n"
            "    1: Sending after closing is not allowed");
  EXPECT_EQ(*cell.try_read()->value(), client.local_endpoint());
}

TEST_F(Forward, ServesBothSocketsWhenBothHaveDatagramsWaiting) {
  // Each socket gets 30 datagrams and the first 20 messages are examined. Draining one socket
  // before turning to the other would fill those 20 from a single port and fail the test.
  for (int i = 0; i < 30; ++i) {
    client_send(login_addr(), bytes("l"));
    client_send(world_addr(), bytes("w"));
  }
  FakeSink sink;
  run_udp_to_ws(sink, 20);
  std::map<std::uint16_t, int> count;
  for (std::size_t i = 0; i < 20; ++i) ++count[std::uint16_t((*sink.sent)[i][0] << 8 | (*sink.sent)[i][1])];
  EXPECT_GT(count[ACE_LOGIN], 0);
  EXPECT_GT(count[ACE_WORLD], 0);
}

TEST_F(Forward, SendsEachFrameFromTheSocketOfItsPortToTheLatestSource) {
  // Stored by hand because the UDP half, which normally fills the cell, does not run in this test.
  cell.try_write()->store(client.local_endpoint());
  FakeStream stream;
  stream.binary(ACE_WORLD, "to world");
  stream.binary(ACE_LOGIN, "to login");
  stream.binary(ACE_LOGIN, "");
  // Ping and pong carry no datagram and must neither be forwarded nor end the half, hence three
  // datagrams from five messages.
  stream.message(ws::MessageKind::ping, bytes("p"));
  stream.message(ws::MessageKind::pong, bytes("q"));
  EXPECT_TRUE(run_ws_to_udp(stream));  // the end of the stream ends it well

  auto got = client_received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("to world"), world_addr()));
  EXPECT_EQ(got[1], std::make_pair(std::string("to login"), login_addr()));
  EXPECT_EQ(got[2], std::make_pair(std::string(), login_addr()));
}

TEST_F(Forward, DropsFramesUntilTheClientHasBeenSeenAndFollowsItsAddress) {
  udp::socket second(io, loopback(0));
  FakeStream stream;
  // The cell is still empty when this frame is handled, so it has no destination and is dropped
  // without ending the half.
  stream.binary(ACE_LOGIN, "dropped");
  stream.binary(ACE_LOGIN, "first", [&] { cell.try_write()->store(client.local_endpoint()); });
  stream.binary(ACE_WORLD, "moved", [&] { cell.try_write()->store(second.local_endpoint()); });
  EXPECT_TRUE(run_ws_to_udp(stream));

  auto got = client_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "first");
  std::array<char, 16> buf;
  udp::endpoint from;
  auto n = second.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf.data(), n), "moved");
  EXPECT_EQ(from, world_addr());
}

// One way for the WebSocket half to end: a script for the stream and the full error report
// expected from it.
struct Ending {
  const char* name;
  std::function<void(FakeStream&)> script;
  const char* report;  // nullptr: ends well
};

TEST_F(Forward, EndsAsTheBridgeSays) {
  // The frame after the close must not be forwarded. The long frame has 4099 bytes, two for the
  // port and 4097 of payload, one over the limit; its port 0 is not allowed either, so the
  // expected report also fixes that the length is checked first.
  const Ending endings[] = {
      {"close", [](FakeStream& s) { s.message(ws::MessageKind::close, {}); s.binary(ACE_LOGIN, "never"); }, nullptr},
      {"text", [](FakeStream& s) { s.message(ws::MessageKind::text, bytes("{}")); },
       "non-binary ws frame is not part of the protocol"},
      {"read error",
       [](FakeStream& s) { s.error(ws::Error::protocol(ws::ProtocolError::reset_without_closing)); },
       "ws read\n\nCaused by:\n"
       "    0: WebSocket protocol error: Connection reset without closing handshake\n"
       "    1: Connection reset without closing handshake"},
      {"short frame", [](FakeStream& s) { s.message(ws::MessageKind::binary, {0x23}); },
       "decode ws frame\n\nCaused by:\n    ws frame too short: 1 bytes (need at least 2 for port prefix)"},
      {"long frame", [](FakeStream& s) { s.message(ws::MessageKind::binary, Bytes(4099, 0)); },
       "decode ws frame\n\nCaused by:\n    ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
      {"foreign port", [](FakeStream& s) { s.binary(7, "x"); },
       "ws frame source port 7 not on allowlist (login=9100, world=9101)"},
  };
  // With a known client address, a frame forwarded by mistake would really arrive, which gives the
  // last check of this test its meaning.
  cell.try_write()->store(client.local_endpoint());
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    FakeStream stream;
    e.script(stream);
    // The cases share the fixture's io_context, and the run of the previous case left it stopped.
    io.restart();
    auto ended = run_ws_to_udp(stream);
    if (e.report == nullptr) {
      EXPECT_TRUE(ended);
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().report(), e.report);
    }
  }
  EXPECT_TRUE(client_received().empty());
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
