// The connection against a scripted raw TCP peer: bad replies, bad frames,
// the bytes the client writes.
#include "ws/connection.hpp"

#include "ws/proxy_env.hpp"
#include "ws/test/run_coroutine.hpp"
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace tandrel::ws {
namespace {

using namespace std::string_literals;
using namespace asio::experimental::awaitable_operators;
using test_bridge::Bridge;
using test_bridge::Script;

std::string describe(const Item& item) {
  if (!item) return "error: " + item.error().text();
  if (!*item) return "end";
  const Message& m = **item;
  const std::string data(m.data.begin(), m.data.end());
  switch (m.kind) {
    case MessageKind::text: return "text: " + data;
    case MessageKind::binary: return fmt::format("binary: {} bytes", m.data.size());
    case MessageKind::ping: return "ping: " + data;
    case MessageKind::pong: return "pong: " + data;
    case MessageKind::close:
      if (!m.close) return "close";
      return fmt::format("close: {} '{}'", m.close->code, m.close->reason);
  }
  return "?";
}

struct Outcome {
  std::string opening_error;      // empty when the connection opened
  std::vector<std::string> items;   // up to and including the first end
  std::string after_end;            // the item after the end
};

// Dials the server and reads items until the end (at most `limit`).
Outcome talk(Bridge& server, Script script, std::size_t limit = 8) {
  server.play(std::move(script));
  asio::io_context context;
  auto outcome = test::run_coroutine(context, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto request = make_request(server.url());
    if (!request) {
      out.opening_error = "bad url: " + request.error().text();
      co_return out;
    }
    auto connected = co_await connect(*request, context.get_executor());
    if (!connected) {
      out.opening_error = connected.error().text();
      co_return out;
    }
    for (std::size_t i = 0; i < limit; ++i) {
      auto item = co_await connected->connection.next();
      out.items.push_back(describe(item));
      if (item && !*item) {
        out.after_end = describe(co_await connected->connection.next());
        break;
      }
    }
    co_return out;
  });
  server.finish();
  return outcome.value_or(Outcome{"did not finish", {}, {}});
}

std::string reply_with(std::string_view fields) {
  return "HTTP/1.1 101 Switching Protocols\r\n"s + std::string(fields) + "\r\n";
}

const std::string good_fields = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n";

std::string padded_reply(std::size_t total_fields) {
  std::string fields = good_fields;
  for (std::size_t i = 3; i < total_fields; ++i) fields += fmt::format("X-Field-{}: {}\r\n", i, i);
  return reply_with(fields);
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::size_t drip;   // bytes per write, 0: one write
  std::string error;  // empty: the connection opens
};

TEST(ConnectionOpening, RepliesAreTestedInOrder) {
  const std::vector<ReplyCase> cases = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "HTTP error: 200 OK"},
      {"http/1.0", "HTTP/1.0 101 Switching Protocols\r\n"s + good_fields + "\r\n", 0,
       "WebSocket protocol error: HTTP version must be 1.1 or higher"},
      {"connection list",
       reply_with("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n"), 0,
       "WebSocket protocol error: No \"Connection: upgrade\" header"},
      {"wrong accept key",
       reply_with("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       0, "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
      {"subprotocol", reply_with(good_fields + "Sec-WebSocket-Protocol: chat\r\n"), 0,
       "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was requested"},
      {"124 fields", padded_reply(124), 0, ""},
      {"125 fields", padded_reply(125), 0, "Space limit exceeded: Too many headers"},
      {"cut short", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 0,
       "WebSocket protocol error: Handshake not finished"},
      {"dripped in small writes", reply_with(good_fields), 8, ""},
      {"dripped byte by byte", reply_with(good_fields + "X-Padding: " + std::string(2000, 'p') + "\r\n"), 1,
       "Attack attempt detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge server;
    const Outcome out = talk(server, Script().send(c.reply, c.drip).close(), 1);
    EXPECT_EQ(out.opening_error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(out.items,
                std::vector<std::string>{"error: WebSocket protocol error: Connection reset without closing handshake"});
    }
    // The client writes its request and nothing else.
    EXPECT_EQ(server.after_head(), "");
  }
}

enum class End { fin, reset, hold };

struct FrameCase {
  const char* name;
  std::string frames;  // sent in the same write as the 101 reply
  End end;
  std::vector<std::string> items;  // what next() yields, up to the end
  std::size_t written = 0;         // bytes the client writes after its request
};

TEST(ConnectionFrames, EachFaultIsHandedOutOnceThenTheEnd) {
  const std::string reset_text = "error: WebSocket protocol error: Connection reset without closing handshake";
  const std::vector<FrameCase> cases = {
      {"first frame with the reply", "\x81\x02hi"s, End::fin, {"text: hi", reset_text, "end"}},
      {"several frames in one read", "\x82\x01\x07\x81\x01" "a\x89\x00\x8A\x01" "b"s, End::fin,
       {"binary: 1 bytes", "text: a", "ping: ", "pong: b", reset_text, "end"},
       6},  // the empty pong, written when the next item is asked for
      {"tcp end without close", "", End::fin, {reset_text, "end"}},
      {"tcp reset without close", "", End::reset, {"error: IO error: Connection reset by peer (os error 104)", "end"}},
      {"close then tcp end", "\x88\x05\x03\xE8" "bye"s, End::fin, {"close: 1000 'bye'", "end"}},
      {"empty close then tcp reset", "\x88\x00"s, End::reset, {"close", "end"}},
      {"masked frame", "\x82\x82\x01\x02\x03\x04\x05\x06"s, End::hold,
       {"error: WebSocket protocol error: Received a masked frame from server", "end"}},
      {"reserved bit", "\xC2\x00"s, End::hold, {"error: WebSocket protocol error: Reserved bits are non-zero", "end"}},
      {"reserved data opcode", "\x83\x00"s, End::hold, {"error: WebSocket protocol error: Encountered invalid opcode: 3", "end"}},
      {"reserved control opcode", "\x8B\x00"s, End::hold,
       {"error: WebSocket protocol error: Encountered invalid opcode: 11", "end"}},
      {"fragmented ping", "\x09\x00"s, End::hold, {"error: WebSocket protocol error: Fragmented control frame", "end"}},
      {"oversized ping", "\x89\x7E\x00\x7E"s + std::string(126, 'x'), End::hold,
       {"error: WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)", "end"}},
      {"stray continuation", "\x80\x00"s, End::hold,
       {"error: WebSocket protocol error: Continue frame but nothing to continue", "end"}},
      {"interleaved data frame", "\x01\x01" "a\x82\x00"s, End::hold,
       {"error: WebSocket protocol error: While waiting for more fragments received: BINARY", "end"}},
      // Only the head arrives and the connection stays open: the error must
      // not wait for the payload.
      {"frame over 16 MiB", "\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01"s, End::hold,
       {"error: Space limit exceeded: Message too long: 16777217 > 16777216", "end"}},
      {"one-byte close", "\x88\x01\x03"s, End::hold, {"error: WebSocket protocol error: Invalid close sequence", "end"}},
      {"frame after close", "\x88\x02\x03\xE8\x82\x00"s, End::hold,
       {"close: 1000 ''", "error: WebSocket protocol error: Remote sent after having closed", "end"}},
      {"invalid utf-8", "\x81\x02\xC3\x28"s, End::hold, {"error: UTF-8 encoding error", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge server;
    Script script;
    script.open(c.frames);
    if (c.end == End::fin) script.close();
    // Time for the client to take the frames before the reset discards them.
    if (c.end == End::reset) script.pause(std::chrono::milliseconds(100)).reset();
    const Outcome out = talk(server, script);
    EXPECT_EQ(out.opening_error, "");
    EXPECT_EQ(out.items, c.items);
    EXPECT_EQ(out.after_end, "end");
    // Nothing but a pong is ever written back: never a close reply.
    EXPECT_EQ(server.after_head().size(), c.written);
    if (c.written > 0) {
      EXPECT_EQ(server.after_head().substr(0, 2), "\x8A\x80"s);
    }
  }
}

// Unmasks one client frame with a payload of under 126 bytes.
std::string unmask_short(std::string_view frame) {
  std::string payload;
  const std::size_t size = static_cast<std::uint8_t>(frame[1]) & 0x7F;
  for (std::size_t i = 0; i < size && 6 + i < frame.size(); ++i) payload.push_back(static_cast<char>(frame[6 + i] ^ frame[2 + i % 4]));
  return payload;
}

TEST(ConnectionWire, RequestBytesAreExact) {
  Bridge server;
  server.play(Script().open().close());
  asio::io_context context;
  const auto request = make_request("ws://127.0.0.1:" + std::to_string(server.port()) + "/chat?room=1");
  ASSERT_TRUE(request.has_value());
  auto status = test::run_coroutine(context, [&]() -> asio::awaitable<int> {
    auto connected = co_await connect(*request, context.get_executor());
    co_return connected ? connected->reply.status : -1;
  });
  server.finish();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(server.received(), fmt::format("GET /chat?room=1 HTTP/1.1\r\n"
                                           "Host: 127.0.0.1:{}\r\n"
                                           "Connection: Upgrade\r\n"
                                           "Upgrade: websocket\r\n"
                                           "Sec-WebSocket-Version: 13\r\n"
                                           "Sec-WebSocket-Key: {}\r\n"
                                           "\r\n",
                                           server.port(), request->key));
}

TEST(ConnectionWire, PongIsWrittenBeforeTheNextRead) {
  // The server sends the binary frame only once the pong has arrived.
  Bridge server;
  const Outcome out = talk(server, Script().open("\x89\x04ping"s).await_bytes(10).send("\x82\x01\x07"s).close());
  EXPECT_EQ(out.items, (std::vector<std::string>{
                           "ping: ping", "binary: 1 bytes",
                           "error: WebSocket protocol error: Connection reset without closing handshake", "end"}));
  const std::string written = server.after_head();
  ASSERT_EQ(written.size(), 10u);
  EXPECT_EQ(static_cast<std::uint8_t>(written[0]), 0x8A);  // FIN, pong
  EXPECT_EQ(static_cast<std::uint8_t>(written[1]), 0x84);  // masked, 4 bytes
  EXPECT_EQ(unmask_short(written), "ping");
}

// Accepts one client and answers its opening request, on the test's own
// io_context, for tests that work the client's socket behind its back.
asio::awaitable<asio::ip::tcp::socket> accept_opening(asio::ip::tcp::acceptor& acceptor) {
  auto peer = co_await acceptor.async_accept(asio::use_awaitable);
  std::string head;
  co_await asio::async_read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
  const std::string reply = test_bridge::switching_reply(test_bridge::request_key(head));
  co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
  co_return peer;
}

// The client's socket buffer of that kind, as the socket option sets it.
void set_buffer(int socket, int option, int bytes) {
  ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, option, &bytes, sizeof bytes), 0) << std::strerror(errno);
}

// A listening socket on loopback with a small receive buffer, so that what
// the client writes fills it early.
asio::ip::tcp::acceptor small_acceptor(asio::io_context& context) {
  asio::ip::tcp::acceptor acceptor(context);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  return acceptor;
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// Fills the client's socket behind the connection's back until a round
// after a pause finds no room at all, since what the socket holds moves on
// into the peer's buffer for a while; each round ends with single bytes,
// because a socket that refuses a large write may still add a small one to
// its last segment. Returns the bytes written.
asio::awaitable<std::size_t> fill_to_the_brim(int socket) {
  const std::string zeros(1024, '\0');
  std::size_t junk = 0;
  for (int round = 0; round < 100; ++round) {
    std::size_t added = 0;
    for (std::size_t size : {zeros.size(), std::size_t{1}}) {
      for (;;) {
        const ssize_t n = ::send(socket, zeros.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        added += static_cast<std::size_t>(n);
      }
    }
    junk += added;
    if (round > 0 && added == 0) break;
    co_await sleep_ms(20);
  }
  co_return junk;
}

TEST(ConnectionWire, PongRefusedOnTheOutputIsWrittenOnceThereIsRoom) {
  // The client's socket is filled to the brim behind the connection's back
  // before the client reads the one ping, which is already there, so that
  // the pong goes onto the empty output and the socket takes none of it. No
  // frame follows the ping: only the wait for room can get the pong out
  // once the peer reads.
  asio::io_context context;
  auto acceptor = small_acceptor(context);
  std::size_t junk = 0;
  bool ping_seen = false;
  std::string peer_failure = "the peer did not finish";
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await accept_opening(acceptor);
        co_await asio::async_write(peer, asio::buffer("\x89\x04ping"s), asio::use_awaitable);
        while (!ping_seen) co_await sleep_ms(5);
        co_await sleep_ms(20);  // the client waits for more now
        std::string in(junk + 10, '\0');
        asio::steady_timer deadline(context, std::chrono::seconds(10));
        auto read = co_await (asio::async_read(peer, asio::buffer(in), asio::use_awaitable) ||
                              deadline.async_wait(asio::use_awaitable));
        if (read.index() != 0) co_return void(peer_failure = "no pong within 10 s");
        const std::string pong = in.substr(junk);
        if (pong.substr(0, 2) != "\x8A\x84"s || unmask_short(pong) != "ping")
          co_return void(peer_failure = "not the pong");
        peer_failure.clear();
        peer.close();
      },
      [&](std::exception_ptr failure) {
        if (failure) peer_failure = "the peer threw";
      });

  const std::string url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
  auto outcome = test::run_coroutine(context, [&]() -> asio::awaitable<std::string> {
    auto connected = co_await connect(*make_request(url), context.get_executor());
    if (!connected) co_return connected.error().text();
    const int socket = test_bridge::client_socket_to(acceptor.local_endpoint().port());
    set_buffer(socket, SO_SNDBUF, 4096);
    junk = co_await fill_to_the_brim(socket);
    auto item = co_await connected->connection.next();
    if (describe(item) != "ping: ping") co_return describe(item);
    ping_seen = true;
    co_return describe(co_await connected->connection.next());
  });
  EXPECT_EQ(peer_failure, "");
  EXPECT_EQ(outcome, "error: WebSocket protocol error: Connection reset without closing handshake");
}

TEST(ConnectionWire, RefusedPongIsRetriedByAReaderThatNeverWaits) {
  // As above, the pong is refused by a full socket; but behind the ping
  // waits a long message of empty fragments, which keeps the receiving side
  // reading for many turns without ever waiting, so no wait for room can
  // tell it when the peer reads. It must try the pong again at its turns:
  // the pong reaches the peer while some of the message is still unread.
  // The peer writes far more than the client's socket holds, and refills it
  // as the client reads.
  constexpr std::size_t kBacklog = 640 * 1024;
  constexpr std::size_t kMessage = 8u << 20;
  asio::io_context context;
  auto acceptor = small_acceptor(context);
  std::size_t junk = 0;
  bool ping_seen = false;
  int left_at_pong = -1;
  int* client_fd = nullptr;
  bool peer_done = false;
  std::string peer_failure = "the peer did not finish";
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await accept_opening(acceptor);
        std::string stream = "\x89\x04ping"s + "\x02\x00"s;
        stream += std::string(kMessage, '\0');
        stream += "\x80\x01!"s;
        bool written = false;
        asio::async_write(peer, asio::buffer(stream), [&](boost::system::error_code, std::size_t) { written = true; });
        while (!ping_seen) co_await sleep_ms(1);
        std::string in(junk + 10, '\0');
        asio::steady_timer deadline(context, std::chrono::seconds(10));
        auto read = co_await (asio::async_read(peer, asio::buffer(in), asio::use_awaitable) ||
                              deadline.async_wait(asio::use_awaitable));
        if (client_fd != nullptr) ::ioctl(*client_fd, FIONREAD, &left_at_pong);
        peer_done = true;
        const std::string pong = in.substr(junk);
        if (read.index() != 0) {
          peer_failure = "no pong within 10 s";
        } else if (pong.substr(0, 2) != "\x8A\x84"s || unmask_short(pong) != "ping") {
          peer_failure = "not the pong";
        } else {
          peer_failure.clear();
        }
        // The socket stays open until the whole message is out.
        while (!written) co_await sleep_ms(1);
      },
      asio::detached);

  const std::string url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
  int queued = 0;
  int fd = -1;
  auto outcome = test::run_coroutine(context, [&]() -> asio::awaitable<std::string> {
    auto connected = co_await connect(*make_request(url), context.get_executor());
    if (!connected) co_return connected.error().text();
    const int socket = test_bridge::client_socket_to(acceptor.local_endpoint().port());
    fd = socket;
    set_buffer(socket, SO_SNDBUF, 4096);
    set_buffer(socket, SO_RCVBUF, 4 << 20);
    junk = co_await fill_to_the_brim(socket);
    // Most of it: the last bytes may still sit on the peer's side.
    const int enough = static_cast<int>(kBacklog * 9 / 10);
    for (int i = 0; i < 200 && queued < enough; ++i) {
      co_await sleep_ms(10);
      ::ioctl(socket, FIONREAD, &queued);
    }
    if (queued < enough) {
      context.stop();
      co_return "backlog too small";
    }
    client_fd = &fd;
    auto item = co_await connected->connection.next();
    if (describe(item) != "ping: ping") co_return describe(item);
    ping_seen = true;
    const std::string message = describe(co_await connected->connection.next());
    // The socket stays open until the peer has looked at it.
    while (!peer_done) co_await sleep_ms(1);
    co_return message;
  }, std::chrono::seconds(20));
  if (outcome == "backlog too small")
    GTEST_SKIP() << "the client's socket queued only " << queued << " bytes; the test needs " << kBacklog;
  EXPECT_EQ(peer_failure, "");
  EXPECT_EQ(outcome, "binary: 1 bytes");
  EXPECT_GT(left_at_pong, 0) << "the pong went out only once the reader had to wait";
}

TEST(ConnectionWire, AMessageThatNeverEndsGivesOtherWorkItsTurn) {
  // Hundreds of KiB of empty continuation frames wait in the client's
  // socket: one message that delivers nothing for as long as it goes on.
  // Reading them, the receiving side must let other work on its io_context
  // run long before the backlog is gone, as it does for a run of messages.
  // The peer's own send buffer is small, so that once the client has
  // started reading hardly anything more comes in.
  constexpr std::size_t kBacklog = 160 * 1024;
  asio::io_context context;
  auto acceptor = small_acceptor(context);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await accept_opening(acceptor);
        peer.set_option(asio::socket_base::send_buffer_size(4096));
        std::string stream("\x02\x00", 2);
        for (int i = 0; i < (1 << 19); ++i) stream += std::string("\x00\x00", 2);
        stream += "\x80\x01!";
        co_await asio::async_write(peer, asio::buffer(stream), asio::use_awaitable);
      },
      asio::detached);

  const std::string url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
  int queued = 0;
  int left_at_probe = -1;
  auto outcome = test::run_coroutine(context, [&]() -> asio::awaitable<std::string> {
    auto connected = co_await connect(*make_request(url), context.get_executor());
    if (!connected) co_return connected.error().text();
    const int socket = test_bridge::client_socket_to(acceptor.local_endpoint().port());
    set_buffer(socket, SO_RCVBUF, 1 << 20);
    for (int i = 0; i < 200 && queued < static_cast<int>(kBacklog); ++i) {
      co_await sleep_ms(10);
      ::ioctl(socket, FIONREAD, &queued);
    }
    if (queued < static_cast<int>(kBacklog)) co_return "backlog too small";
    asio::post(context, [&] { ::ioctl(socket, FIONREAD, &left_at_probe); });
    co_return describe(co_await connected->connection.next());
  });
  if (outcome == "backlog too small")
    GTEST_SKIP() << "the client's socket queued only " << queued << " bytes; the test needs " << kBacklog;
  EXPECT_EQ(outcome, "binary: 1 bytes");
  EXPECT_GT(left_at_probe, 16 * 1024) << "of the " << queued << " bytes queued, the other work ran only after "
                                      << queued - left_at_probe << " had been read";
}

TEST(ConnectionWire, PingFloodCostsOnePongWrittenOnceThereIsRoom) {
  // A peer on the test's own io_context answers the opening, sends many
  // pings without reading a byte, and once the client has seen them all
  // (so that no frame comes in any more) reads until the pong to the last
  // one arrives. Small socket buffers on both ends fill up early. Before
  // the peer reads, one wait of the client is cancelled, which must lose
  // nothing.
  constexpr int PINGS = 20000;
  const auto payload_of = [](int i) { return fmt::format("{:06}", i) + std::string(119, 'p'); };
  asio::io_context context;
  auto acceptor = small_acceptor(context);

  int pings_seen = 0;
  bool peer_may_read = false;
  std::vector<std::string> pongs;
  std::string peer_failure;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await accept_opening(acceptor);
        std::string out;
        for (int i = 0; i < PINGS; ++i) out += "\x89\x7D" + payload_of(i);
        co_await asio::async_write(peer, asio::buffer(out), asio::use_awaitable);
        asio::steady_timer timer(context);
        while (!peer_may_read) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        std::string in;
        char buffer[65536];
        while (pongs.empty() || pongs.back() != payload_of(PINGS - 1)) {
          in.append(buffer, co_await peer.async_read_some(asio::buffer(buffer), asio::use_awaitable));
          for (;;) {
            const std::size_t size = in.size() < 2 ? 6 : 6u + (static_cast<std::uint8_t>(in[1]) & 0x7Fu);
            if (in.size() < size) break;
            if (in.substr(0, 2) != "\x8A\xFD"s) co_return void(peer_failure = "not a whole pong frame");
            pongs.push_back(unmask_short(in.substr(0, size)));
            in.erase(0, size);
          }
        }
        peer.close();
      },
      [&](std::exception_ptr failure) {
        if (failure) peer_failure = "the peer threw";
      });

  const std::string url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
  auto outcome = test::run_coroutine(context, [&]() -> asio::awaitable<std::string> {
    auto connected = co_await connect(*make_request(url), context.get_executor());
    if (!connected) co_return connected.error().text();
    set_buffer(test_bridge::client_socket_to(acceptor.local_endpoint().port()), SO_SNDBUF, 4096);
    for (;;) {
      if (pings_seen == PINGS && !peer_may_read) {
        std::string cancelled = "not finished";
        auto wait = [&]() -> asio::awaitable<void> { cancelled = describe(co_await connected->connection.next()); };
        asio::steady_timer timer(context, std::chrono::milliseconds(20));
        co_await (wait() || timer.async_wait(asio::use_awaitable));
        if (cancelled != "error: IO error: Operation canceled (os error 125)") co_return "cancelled: " + cancelled;
        peer_may_read = true;
      }
      auto item = co_await connected->connection.next();
      if (!item || !*item || (*item)->kind != MessageKind::ping) co_return describe(item);
      ++pings_seen;
    }
  });
  EXPECT_EQ(outcome, "error: WebSocket protocol error: Connection reset without closing handshake");
  EXPECT_EQ(peer_failure, "");
  EXPECT_EQ(pings_seen, PINGS);
  // The pongs that fitted before the socket filled, then only the newest:
  // each answers a later ping than the one before, and most pings got none.
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs.back(), payload_of(PINGS - 1));
  EXPECT_LT(pongs.size(), static_cast<std::size_t>(PINGS / 2));
  EXPECT_TRUE(std::is_sorted(pongs.begin(), pongs.end()));
  EXPECT_EQ(std::adjacent_find(pongs.begin(), pongs.end()), pongs.end());
}

TEST(ConnectionWire, SentFramesReachTheWireWhole) {
  Bridge server;
  const std::size_t big = 70000;
  server.play(Script().open().await_bytes(2 + 4 + 5 + 2 + 8 + 4 + big).close());
  asio::io_context context;
  auto sent = test::run_coroutine(context, [&]() -> asio::awaitable<std::string> {
    auto connected = co_await connect(*make_request(server.url()), context.get_executor());
    if (!connected) co_return connected.error().text();
    const std::string hello = "hello";
    auto first = co_await connected->connection.send(
        MessageKind::text, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    std::vector<std::uint8_t> payload(big);
    for (std::size_t i = 0; i < big; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    auto second = co_await connected->connection.send(MessageKind::binary, payload);
    co_return first && second ? "ok" : "send failed";
  });
  server.finish();
  EXPECT_EQ(sent, "ok");
  const std::string written = server.after_head();
  ASSERT_EQ(written.size(), 2 + 4 + 5 + 2 + 8 + 4 + big);
  EXPECT_EQ(static_cast<std::uint8_t>(written[0]), 0x81);
  EXPECT_EQ(unmask_short(written.substr(0, 11)), "hello");
  const std::string_view frame = std::string_view(written).substr(11);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x82);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), 0xFF);  // masked, 64-bit length
  EXPECT_EQ(frame.substr(2, 8), "\x00\x00\x00\x00\x00\x01\x11\x70"s);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < big; ++i)
    if (static_cast<std::uint8_t>(frame[14 + i] ^ frame[10 + i % 4]) != static_cast<std::uint8_t>(i * 7)) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

TEST(ConnectionWire, SendsAfterTheCloseAreRefusedAndWriteNothing) {
  Bridge server;
  server.play(Script().open("\x88\x00"s).pause(std::chrono::milliseconds(50)).close());
  asio::io_context context;
  auto seen = test::run_coroutine(context, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto connected = co_await connect(*make_request(server.url()), context.get_executor());
    if (!connected) co_return std::vector<std::string>{connected.error().text()};
    auto [send_side, recv_side] = std::move(connected->connection).split();
    const std::uint8_t byte = 1;
    out.push_back(describe(co_await recv_side.next()));
    auto refused = co_await send_side.send_binary(std::span(&byte, 1));
    out.push_back(refused ? "sent" : refused.error().text());
    out.push_back(describe(co_await recv_side.next()));
    refused = co_await send_side.send_binary(std::span(&byte, 1));
    out.push_back(refused ? "sent" : refused.error().text());
    co_return out;
  });
  server.finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"close", "WebSocket protocol error: Sending after closing is not allowed",
                                            "end", "Trying to work with closed connection"}));
  EXPECT_EQ(server.after_head(), "");
}

// Through a proxy the connection asks the bridge itself: a ping after each
// idle period, and the end once nothing at all has come for the silence
// limit, counted from the last byte, a pong or a message alike. The test's
// peer plays the proxy (CONNECT) and the bridge behind it.
TEST(ConnectionWatch, ThroughAProxyPingsWhenIdleAndEndsAfterTheSilence) {
  using Clock = std::chrono::steady_clock;
  constexpr BridgeWatch limits{std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  Clock::time_point opened{};
  Clock::time_point last_frame{};
  Clock::time_point ended{};
  std::string written;  // by the client after its upgrade request
  std::string report;

  auto peer = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string head;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer("HTTP/1.1 200 Connection established\r\n\r\n"s),
                               asio::use_awaitable);
    head.clear();
    co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    const std::string reply = test_bridge::switching_reply(test_bridge::request_key(head));
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    opened = Clock::now();
    // A pong, then a message, each within the silence limit of the last.
    co_await sleep_ms(150);
    co_await asio::async_write(socket, asio::buffer("\x8A\x00"s), asio::use_awaitable);
    co_await sleep_ms(250);
    co_await asio::async_write(socket, asio::buffer("\x82\x01\x07"s), asio::use_awaitable);
    last_frame = Clock::now();
    // What the client writes, until it hangs up.
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(written),
                                             asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  };

  auto client = [&]() -> asio::awaitable<void> {
    auto request = make_request("ws://bridge.test:1/");
    auto proxy = parse_proxy_url(fmt::format("http://127.0.0.1:{}", port), "all_proxy");
    EXPECT_TRUE(request && proxy);
    if (!request || !proxy) co_return;
    request->proxy = *proxy;
    auto connected = co_await connect(*request, context.get_executor());
    EXPECT_TRUE(connected.has_value()) << connected.error().text();
    if (!connected) co_return;
    auto [send_side, recv_side] = std::move(connected->connection).split();
    EXPECT_TRUE(send_side.through_proxy());
    auto read_all = [&recv_side]() -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await recv_side.next();
        if (!item || !*item) co_return;
      }
    };
    auto first = co_await (read_all() || send_side.watch_bridge(limits));
    ended = Clock::now();
    if (first.index() == 1 && !std::get<1>(first)) report = std::get<1>(first).error().text();
  };

  ASSERT_TRUE(test::run_coroutine(context, [&]() -> asio::awaitable<void> { co_await (peer() && client()); }));
  EXPECT_EQ(report, fmt::format("no data from the bridge for 300 ms through proxy http://127.0.0.1:{} "
                                "(the bridge or the way beyond the proxy is gone)",
                                port));
  // Counted from the last frame: neither the pong nor the message was
  // passed over.
  EXPECT_GE(ended - last_frame, limits.silence);
  EXPECT_LT(ended - last_frame, std::chrono::seconds(2));
  // Only pings, at most one per idle period.
  std::size_t pings = 0;
  for (std::string_view rest = written; !rest.empty();) {
    auto frame = test_bridge::parse_client_frame(rest);
    ASSERT_TRUE(frame.has_value()) << "a partial frame";
    EXPECT_EQ(frame->first.opcode, 0x9u);
    EXPECT_TRUE(frame->first.payload.empty());
    ++pings;
    rest.remove_prefix(frame->second);
  }
  EXPECT_GE(pings, 2u);
  EXPECT_LE(pings, static_cast<std::size_t>((ended - opened) / limits.idle) + 1);
}

}  // namespace
}  // namespace tandrel::ws
