// The client against an independent server: Boost.Beast's WebSocket server
// in the same io_context, on loopback.
#include "ws/connection.hpp"

#include "ws/test/run_coroutine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <vector>

namespace tandrel::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using WsStream = websocket::stream<tcp::socket>;
// Makes an operation return its error code in a tuple instead of throwing, so the tests can check
// failures as plain values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Only a view: the text has to outlive the send that uses it. Literals do, and other strings need
// a name in the calling coroutine.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Folds the three outcomes of a receive into one string, so a failed comparison prints the error
// itself. A payload spelling "end" would look like the end of the stream, so don't use one in a
// test.
std::string text_of(const Item& item) {
  if (!item) return "error: " + item.error().text();
  if (!*item) return "end";
  return std::string((*item)->data.begin(), (*item)->data.end());
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t salt) {
  std::vector<std::uint8_t> out(size);
  // i * 31 alone repeats every 256 bytes; the i >> 11 term shifts the values by one in each
  // further 2048-byte block, so misplaced blocks show up. With salt 0, byte 0 is 0 and byte 2048
  // is 1. The salt tells one message from another of the same size.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + (i >> 11)) ^ salt);
  return out;
}

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

// Runs `server(WsStream&)` behind Beast's accept and `client(Connected)`
// behind our connect, together on one io_context, both to their end.
template <class Server, class Client>
void run_pair(Server server, Client client) {
  asio::io_context context;
  // Port 0 lets the system pick a free port. The acceptor already listens when constructed, so the
  // URL can be built at once and the client may connect before async_accept has started.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/relay";

  // serve and talk are named objects because a coroutine lambda reaches its captures through the
  // closure, which must outlive the coroutine.
  auto serve = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // ADD_FAILURE with co_return stands in for ASSERT_*, whose plain return does not compile in
      // a coroutine.
      ADD_FAILURE() << "accept: " << ec.message();
      co_return;
    }
    WsStream ws(std::move(socket));
    auto [accept_ec] = co_await ws.async_accept(use_tuple);
    if (accept_ec) {
      ADD_FAILURE() << "beast accept: " << accept_ec.message();
      co_return;
    }
    co_await server(ws);
  };
  auto talk = [&]() -> asio::awaitable<void> {
    auto request = make_request(url);
    if (!request) {
      ADD_FAILURE() << request.error().text();
      co_return;
    }
    auto connected = co_await connect(*request, context.get_executor());
    if (!connected) {
      ADD_FAILURE() << "connect: " << connected.error().text();
      co_return;
    }
    EXPECT_EQ(connected->reply.status, 101);
    // The client takes the connection over by value, so it can move it out again to split it.
    co_await client(std::move(*connected));
  };
  // && waits for both sides. A side that leaves early with co_return does not cancel the other.
  test::run_coroutine(context, [&]() -> asio::awaitable<void> { co_await (serve() && talk()); });
}

TEST(Interop, TextAndBinaryBothWays) {
  run_pair(
      [](WsStream& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(ws.got_text());
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
        // The read appends to the buffer, so without this the second message would still have
        // "hello" in front.
        buffer.consume(n);
        // Sets the type of the writes that follow and stays in force until changed, hence the
        // binary(true) before the second reply.
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string_view("hello back")), use_tuple);

        std::tie(ec, n) = co_await ws.async_read(buffer, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(ws.got_binary());
        // The lengths here are given explicitly because the payload holds a NUL, which would end a
        // plain literal early.
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x00\x01\xFF", 3));
        ws.binary(true);
        co_await ws.async_write(asio::buffer(std::string_view("\xFE\x00", 2)), use_tuple);
      },
      [](Connected c) -> asio::awaitable<void> {
        EXPECT_NE(c.reply.find("Sec-WebSocket-Accept"), nullptr);
        EXPECT_TRUE(co_await c.connection.send(MessageKind::text, bytes_of("hello")));
        auto item = co_await c.connection.next();
        EXPECT_EQ(text_of(item), "hello back");
        // With no message to look at, the kind falls back to close, so the check fails instead of
        // reading an empty item.
        EXPECT_EQ(item && *item ? (*item)->kind : MessageKind::close, MessageKind::text);

        EXPECT_TRUE(co_await c.connection.send(MessageKind::binary, bytes_of(std::string_view("\x00\x01\xFF", 3))));
        item = co_await c.connection.next();
        EXPECT_EQ(text_of(item), std::string("\xFE\x00", 2));
        EXPECT_EQ(item && *item ? (*item)->kind : MessageKind::close, MessageKind::binary);
      });
}

TEST(Interop, PingIsAnsweredWithAMatchingPong) {
  run_pair(
      [](WsStream& ws) -> asio::awaitable<void> {
        std::vector<std::string> pongs;
        // Beast calls this from within its read operations, so the pong is noticed while the
        // server waits for "done" below. The callback also gets pings and closes, hence the test
        // of the kind.
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        });
        co_await ws.async_ping(websocket::ping_data("are you there"), use_tuple);
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string_view("go")), use_tuple);
        // The client answers "done" after its next read, so the pong is in by then.
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "done");
        EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
      },
      [](Connected c) -> asio::awaitable<void> {
        // The ping is also handed to the caller as a message. The client code here never sends a
        // pong itself, so the one the server sees comes from the connection.
        auto ping = co_await c.connection.next();
        EXPECT_EQ(text_of(ping), "are you there");
        EXPECT_EQ(ping && *ping ? (*ping)->kind : MessageKind::close, MessageKind::ping);
        EXPECT_EQ(text_of(co_await c.connection.next()), "go");
        EXPECT_TRUE(co_await c.connection.send(MessageKind::text, bytes_of("done")));
      });
}

TEST(Interop, CloseIsDeliveredOnceAndNeverAnswered) {
  run_pair(
      [](WsStream& ws) -> asio::awaitable<void> {
        // Beast waits this long for the close reply, then drops the TCP connection.
        websocket::stream_base::timeout timeouts{std::chrono::milliseconds(300), websocket::stream_base::none(),
                                                 false};
        // The first value also bounds Beast's closing handshake; the other two turn off the idle
        // timeout and keep-alive pings.
        ws.set_option(timeouts);
        auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "bye"),
                                            use_tuple);
        // The timeout is the proof that no close reply came: with one, async_close would have
        // finished without an error.
        EXPECT_EQ(ec, beast::error::timeout) << ec.message();
      },
      [](Connected c) -> asio::awaitable<void> {
        auto close = co_await c.connection.next();
        if (!close || !*close || (*close)->kind != MessageKind::close || !(*close)->close) {
          ADD_FAILURE() << "no close with a code: " << text_of(close);
          co_return;
        }
        // 1001 is the number of going_away, the code the server closed with.
        EXPECT_EQ((*close)->close->code, 1001);
        EXPECT_EQ((*close)->close->reason, "bye");
        EXPECT_EQ(text_of(co_await c.connection.next()), "end");
        // Asked a second time to show that the end stays the end and the close is not delivered
        // again.
        EXPECT_EQ(text_of(co_await c.connection.next()), "end");
      });
}

TEST(Interop, FragmentedTextWithASplitCharacterArrivesWhole) {
  run_pair(
      [](WsStream& ws) -> asio::awaitable<void> {
        ws.text(true);
        // C3 A9 is one UTF-8 character cut in two. Neither fragment is valid text alone, so
        // checking each one separately would refuse a good message. The false marks the first as
        // unfinished.
        co_await ws.async_write_some(false, asio::buffer(std::string_view("caf\xC3")), use_tuple);
        co_await ws.async_write_some(true, asio::buffer(std::string_view("\xA9 au lait")), use_tuple);
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "caf\xC3\xA9 au lait");
      },
      [](Connected c) -> asio::awaitable<void> {
        auto item = co_await c.connection.next();
        EXPECT_EQ(text_of(item), "caf\xC3\xA9 au lait");
        if (item && *item) {
          EXPECT_TRUE(co_await c.connection.send(MessageKind::text, (*item)->data));
        }
      });
}

TEST(Interop, OneMebibyteBothWays) {
  static constexpr std::size_t size = 1 << 20;
  run_pair(
      [](WsStream& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        const auto expected = pattern(size, 0);
        EXPECT_TRUE(ws.got_binary());
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string(expected.begin(), expected.end()));
        // The reply uses another salt than the request, so a client handed its own bytes back
        // would fail. It is a named local because asio::buffer does not copy, and the bytes must
        // last until the write is done.
        const auto reply = pattern(size, 0x5A);
        ws.binary(true);
        co_await ws.async_write(asio::buffer(reply), use_tuple);
      },
      [](Connected c) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await c.connection.send(MessageKind::binary, pattern(size, 0)));
        auto item = co_await c.connection.next();
        // Compared inside EXPECT_TRUE and cut to 80 characters, so a failure does not print a
        // mebibyte.
        EXPECT_TRUE(item && *item && (*item)->data == pattern(size, 0x5A)) << text_of(item).substr(0, 80);
      });
}

TEST(Interop, ReceiveWaitsWhileTheSenderSends) {
  static constexpr int count = 500;
  run_pair(
      [](WsStream& ws) -> asio::awaitable<void> {
        int in_order = 0;
        for (int i = 0; i < count; ++i) {
          beast::flat_buffer buffer;
          auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
          if (ec) break;
          if (beast::buffers_to_string(buffer.data()) == std::to_string(i)) ++in_order;
        }
        EXPECT_EQ(in_order, count);
        ws.text(true);
        // Sent only after the reading loop, which keeps the client's receive pending while its 500
        // messages go out.
        co_await ws.async_write(asio::buffer(std::string_view("got them")), use_tuple);
      },
      [](Connected c) -> asio::awaitable<void> {
        // Splitting uses up the connection and gives two halves, so one coroutine can wait in
        // next() while another sends.
        auto [send_side, recv_side] = std::move(c.connection).split();
        int sent = 0;
        auto receive = [&]() -> asio::awaitable<void> {
          auto item = co_await recv_side.next();
          EXPECT_EQ(text_of(item), "got them");
          // The server replies after reading the last number, so the client must have counted its
          // sends by the time the reply arrives.
          EXPECT_EQ(sent, count);
        };
        auto send = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            const std::string number = std::to_string(i);
            auto done = co_await send_side.send_binary(bytes_of(number));
            if (!done) {
              ADD_FAILURE() << done.error().text();
              co_return;
            }
            ++sent;
          }
        };
        co_await (receive() && send());
      });
}

TEST(Interop, EchoBothWaysAtOnce) {
  static constexpr int count = 2000;
  static constexpr std::size_t size = 1000;
  run_pair(
      [](WsStream& ws) -> asio::awaitable<void> {
        ws.binary(true);
        for (;;) {
          beast::flat_buffer buffer;
          auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
          if (ec) break;  // the client has gone
          auto [write_ec, written] = co_await ws.async_write(buffer.data(), use_tuple);
          if (write_ec) break;
        }
      },
      [](Connected c) -> asio::awaitable<void> {
        auto [send_side, recv_side] = std::move(c.connection).split();
        int echoed_in_order = 0;
        auto receive = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            auto item = co_await recv_side.next();
            if (!item || !*item) {
              ADD_FAILURE() << text_of(item);
              co_return;
            }
            // The salt is the message number modulo 256, so message 256 has the bytes of message
            // 0. A lost or swapped neighbour still breaks the match.
            if ((*item)->data == pattern(size, static_cast<std::uint8_t>(i))) ++echoed_in_order;
          }
        };
        auto send = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            auto done = co_await send_side.send_binary(pattern(size, static_cast<std::uint8_t>(i)));
            if (!done) {
              ADD_FAILURE() << done.error().text();
              co_return;
            }
          }
        };
        // Both must run together: each direction carries 2,000,000 bytes. If the client sent
        // everything before reading, the echoes could fill the socket buffers, stall the server's
        // write and with it its reads, and then block the client's send as well.
        co_await (receive() && send());
        EXPECT_EQ(echoed_in_order, count);
      });
}

TEST(Interop, CancelledOperationsLeaveTheConnectionWorking) {
  static constexpr std::size_t big = 12 << 20;  // more than the socket buffers take while nobody reads
  asio::steady_timer* gate = nullptr;    // the server reads once the client opens it
  run_pair(
      [&](WsStream& ws) -> asio::awaitable<void> {
        // A timer that never expires serves as the gate: the wait ends when the client cancels it,
        // and the resulting error code is ignored.
        asio::steady_timer opened(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        gate = &opened;
        co_await opened.async_wait(use_tuple);
        // The pointer is cleared as soon as the gate has opened, so it cannot be used after the
        // timer is gone.
        gate = nullptr;
        // A message above this limit would fail the read; 64 MiB leaves ample room for the 12 MiB
        // one.
        ws.read_message_max(64 << 20);
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        EXPECT_FALSE(ec) << ec.message();
        const auto expected = pattern(big, 7);
        // The whole pattern must arrive although its send was cancelled. EXPECT_TRUE keeps a
        // failure from printing 12 MiB.
        EXPECT_TRUE(beast::buffers_to_string(buffer.data()) == std::string(expected.begin(), expected.end()));
        buffer.consume(n);
        std::tie(ec, n) = co_await ws.async_read(buffer, use_tuple);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "after");
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string_view("reply")), use_tuple);
      },
      [&](Connected c) -> asio::awaitable<void> {
        auto [send_side, recv_side] = std::move(c.connection).split();
        // 125 is ECANCELED on Linux, so this text is tied to that platform.
        const std::string aborted = "error: IO error: Operation canceled (os error 125)";

        // A receive with nothing to read, cancelled.
        std::string received = "not finished";
        auto receive = [&]() -> asio::awaitable<void> { received = text_of(co_await recv_side.next()); };
        // Whichever side finishes first cancels the other, and || then waits for that one to end
        // too. The cancelled receive thus still stores its error, and "not finished" would show
        // that it had not. The result goes through a captured string because || gives back only
        // the winner's.
        co_await (receive() || sleep(std::chrono::milliseconds(50)));
        EXPECT_EQ(received, aborted);

        // A send that cannot finish while the server does not read, cancelled.
        std::string sent = "not finished";
        auto send = [&]() -> asio::awaitable<void> {
          auto done = co_await send_side.send_binary(pattern(big, 7));
          sent = done ? "sent" : "error: " + done.error().text();
        };
        // The 200 ms give the send time to fill the socket buffers and stall, so the cancel lands
        // in the middle of the message.
        co_await (send() || sleep(std::chrono::milliseconds(200)));
        EXPECT_EQ(sent, aborted);

        // The rest of the cancelled message still goes out, whole and first.
        if (gate != nullptr) gate->cancel();
        // Tests the order on the wire: were "after" written straight behind the part already sent,
        // the server would take its bytes for the rest of the big message.
        auto after = co_await send_side.send(MessageKind::text, bytes_of("after"));
        EXPECT_TRUE(after) << (after ? "" : after.error().text());
        // Uses the receiving half whose earlier next() was cancelled, showing that it still
        // delivers messages.
        EXPECT_EQ(text_of(co_await recv_side.next()), "reply");
      });
}

}  // namespace
}  // namespace tandrel::ws
