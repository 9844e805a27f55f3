// A canned exchange played again and again, cut at its n-th step for n = 1,
// 2, ... until a run gets through whole: every shorter run must end with its
// error, never hang, never crash, never report a success it did not have.
// The opening runs over a real loopback connection to the test bridge,
// which stops where the test says; the frames run through the Protocol
// alone (there is no peer to play: the transport's faults are handed to it
// as the connection hands them), written and read with the bridge's wire.

#include "ws/opening_io.hpp"
#include "ws/opening.hpp"
#include "ws/protocol.hpp"
#include "ws/peer_wait.hpp"

#include "bridge/bridge.hpp"
#include "ws/test/open_over.hpp"
#include "ws/test/run_coroutine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tandrel::ws {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using test_bridge::Bridge;
using test_bridge::Script;
using test_bridge::server_frame;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- the opening over a byte stream

// RFC 6455's sample key, so that the reply can be cut in pieces beforehand.
constexpr std::string_view SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string REPLY_101 = test_bridge::switching_reply(SAMPLE_KEY);

// The reply in the writes the bridge makes of it: cut next to every CR and
// LF, and every 8 bytes in between. Not byte by byte: past 64 reads that
// small the client's flood guard rightly takes the reply for an attack.
std::vector<std::string_view> reply_pieces() {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = 1; at <= REPLY_101.size(); ++at) {
    const bool by_line = REPLY_101[at - 1] == '\r' || REPLY_101[at - 1] == '\n' ||
                         (at < REPLY_101.size() && REPLY_101[at] == '\r');
    if (at == REPLY_101.size() || by_line || at - start == 8) {
      pieces.push_back(std::string_view(REPLY_101).substr(start, at - start));
      start = at;
    }
  }
  return pieces;
}

// Reading the request head, then one step for each piece of the reply.
const std::size_t OPENING_STEPS = 1 + reply_pieces().size();

Request loopback_request(std::uint16_t port) {
  Request request;
  request.scheme = "ws";
  request.host = "127.0.0.1";
  request.port = port;
  request.host_header = "127.0.0.1:" + std::to_string(port);
  request.target = "/";
  request.key = std::string(SAMPLE_KEY);
  return request;
}

enum class Ending { fin, reset };

// The bridge's side of a correct opening, of which it plays the first
// `steps` and then ends the connection as `ending` says; having played them
// all it stays until the client hangs up. A FIN is followed by reading
// until then, so that bytes the bridge left unread never turn it into a
// reset.
Script bridge_script(std::size_t steps, Ending ending) {
  Script script;
  if (steps == 0) script.connection_only();  // cut before the head is read
  const std::vector<std::string_view> pieces = reply_pieces();
  for (std::size_t piece = 0; piece + 1 < std::min(steps, OPENING_STEPS); ++piece)
    script.send(std::string(pieces[piece]));
  if (steps < OPENING_STEPS) {
    if (ending == Ending::fin) {
      script.close();
    } else {
      script.reset();
    }
  }
  return script;
}

struct OpeningRun {
  std::optional<Result<Opened>> result;  // none: it did not finish in time
  std::string request_head;              // what the bridge read
  std::string request_sent;              // what the client meant to send
};

OpeningRun run_opening(std::size_t steps, Ending ending) {
  Bridge bridge;
  bridge.play(bridge_script(steps, ending));
  asio::io_context context;
  tcp::socket client(context);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
  const Request request = loopback_request(bridge.port());

  OpeningRun run;
  run.request_sent = format_request(request);
  run.result = test::run_coroutine(context, [&] { return test::open_over(std::move(client), request); }, 5s);
  EXPECT_TRUE(bridge.wait_done(5s)) << "the bridge was still waiting for the client to hang up";
  bridge.finish();
  run.request_head = bridge.request_head();
  return run;
}

TEST(FailEveryStep, OpeningEndsWithAnErrorWhereverThePeerStops) {
  for (const Ending ending : {Ending::fin, Ending::reset}) {
    for (std::size_t played = 0; played <= OPENING_STEPS; ++played) {
      SCOPED_TRACE(::testing::Message() << (ending == Ending::fin ? "FIN" : "reset") << " at step "
                                        << played + 1 << " of " << OPENING_STEPS);
      const OpeningRun run = run_opening(played, ending);
      ASSERT_TRUE(run.result.has_value());
      const Result<Opened>& result = *run.result;
      if (played == OPENING_STEPS) {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->reply.status, 101);
        EXPECT_TRUE(result->leftover.empty());
        EXPECT_EQ(run.request_head, run.request_sent);
        continue;
      }
      ASSERT_FALSE(result.has_value()) << "the opening succeeded on a reply cut short";
      const Error& error = result.error();
      if (ending == Ending::fin) {
        // The end of the stream before the reply's head is whole, wherever it falls.
        EXPECT_EQ(error.protocol_kind(), ProtocolError::opening_incomplete);
        EXPECT_EQ(error.text(), "WebSocket protocol error: Handshake not finished");
      } else {
        EXPECT_EQ(error.kind(), Kind::io) << error.text();
        EXPECT_EQ(error.io_code(), std::errc::connection_reset) << error.text();
      }
    }
  }
}

// ---- the frames of an open connection

// A fragment that is not the last: the bridge's frame with FIN clear.
std::string not_last(std::string frame) {
  frame[0] = static_cast<char>(frame[0] & 0x7F);
  return frame;
}

// The server's side of the canned exchange: its frames, and for each the
// message it completes (the index into expected_messages()), if any.
struct ServerFrame {
  std::string bytes;
  std::optional<std::size_t> completes;
};

const std::vector<ServerFrame>& server_frames() {
  static const std::vector<ServerFrame> frames = {
      {server_frame(0x1, "hello"), 0},            // text
      {not_last(server_frame(0x2, "abc")), {}},   // binary, first fragment
      {server_frame(0x9, "p1"), 1},               // ping between the fragments
      {not_last(server_frame(0x0, "def")), {}},   // continuation
      {server_frame(0x0, "gh"), 2},               // last fragment
      {server_frame(0x9, "p2"), 3},               // ping
      {server_frame(0xA, "late"), 4},             // unsolicited pong
      {server_frame(0x8, "\x03\xe8" "bye"), 5},  // close 1000 "bye"
  };
  return frames;
}

std::vector<Message> expected_messages() {
  const auto message = [](MessageKind kind, std::string_view data) {
    Message m;
    m.kind = kind;
    m.data.assign(data.begin(), data.end());
    return m;
  };
  Message close = message(MessageKind::close, "");
  close.close = CloseFrame{1000, "bye"};
  return {message(MessageKind::text, "hello"), message(MessageKind::ping, "p1"),
          message(MessageKind::binary, "abcdefgh"), message(MessageKind::ping, "p2"),
          message(MessageKind::pong, "late"), close};
}

// The client's frames that reach the server in a whole run: its own
// message, then a pong for each ping (opcode and unmasked payload).
const std::vector<std::pair<std::uint8_t, std::string>> CLIENT_FRAMES = {
    {0x82, "up"}, {0x8A, "p1"}, {0x8A, "p2"}};

// Decodes what the client wrote, all of it whole frames.
std::vector<std::pair<std::uint8_t, std::string>> decode_client(std::string_view wire) {
  std::vector<std::pair<std::uint8_t, std::string>> frames;
  while (auto parsed = test_bridge::parse_client_frame(wire)) {
    auto& [frame, length] = *parsed;
    if (!frame.masked) break;
    frames.emplace_back(static_cast<std::uint8_t>((frame.fin ? 0x80 : 0) | frame.opcode), std::move(frame.payload));
    wire.remove_prefix(length);
  }
  EXPECT_TRUE(wire.empty()) << "the client wrote a frame that is not whole";
  return frames;
}

// What fails at the cut when it falls on a read. A cut write loses its bytes,
// and the read after it finds the connection reset.
enum class ReadFault { end_of_stream, reset, timeout };

enum class Cut { none, read, write };

struct FrameRun {
  Cut cut = Cut::none;    // the kind of step that failed
  std::size_t steps = 0;  // reads and writes taken, the failed one included
  std::size_t bytes_in = 0;
  std::vector<Message> received;
  std::string peer_got;  // the client's bytes that reached the server
  std::optional<Error> end;
  Protocol protocol;
};

// One byte a read, so that every cut inside a frame is tried; after the
// server's close frame its end of the stream. After each read every
// message in is taken, and a pong due goes out in a write of its own.
void run_frames(FrameRun& run, std::size_t cut, ReadFault fault) {
  std::string wire;
  for (const ServerFrame& frame : server_frames()) wire += frame.bytes;
  Protocol& protocol = run.protocol;
  ASSERT_TRUE(protocol.send(MessageKind::binary, bytes_of("up")).has_value());
  bool broken = false;
  for (;;) {
    if (!protocol.output().empty() && !broken) {
      const auto out = protocol.output();
      if (++run.steps == cut) {
        run.cut = Cut::write;
        broken = true;  // the bytes are lost with the connection
      } else {
        run.peer_got.append(reinterpret_cast<const char*>(out.data()), out.size());
        protocol.consume_output(out.size());
      }
      continue;
    }
    ++run.steps;
    if (broken) {
      run.end = protocol.on_read_error(std::make_error_code(std::errc::connection_reset));
      return;
    }
    if (run.steps == cut) {
      run.cut = Cut::read;
      if (fault == ReadFault::end_of_stream) {
        run.end = protocol.on_eof();
      } else {
        const auto code = fault == ReadFault::reset ? std::errc::connection_reset : std::errc::timed_out;
        run.end = protocol.on_read_error(std::make_error_code(code));
      }
      return;
    }
    if (run.bytes_in == wire.size()) {
      run.end = protocol.on_eof();
      return;
    }
    protocol.feed(bytes_of(wire).subspan(run.bytes_in++, 1));
    for (;;) {
      auto got = protocol.poll();
      ASSERT_TRUE(got.has_value()) << "a correct exchange was refused: " << got.error().text();
      if (!*got) break;
      run.received.push_back(std::move(**got));
    }
    if (protocol.reply_due() && protocol.reply_waiting()) protocol.take_reply();
  }
}

// The messages whose last frame is wholly within the first `bytes_in` bytes.
std::size_t messages_complete(std::size_t bytes_in) {
  std::size_t end = 0;
  std::size_t complete = 0;
  for (const ServerFrame& frame : server_frames()) {
    end += frame.bytes.size();
    if (end > bytes_in) break;
    if (frame.completes) complete = *frame.completes + 1;
  }
  return complete;
}

TEST(FailEveryStep, FramesEndInADefinedErrorWhereverTheTransportFails) {
  struct Case {
    const char* name;
    ReadFault fault;
  };
  const Case cases[] = {
      {"end of stream", ReadFault::end_of_stream},
      {"reset", ReadFault::reset},
      {"timeout", ReadFault::timeout},
  };
  const std::vector<Message> all = expected_messages();
  for (const Case& c : cases) {
    bool completed = false;
    for (std::size_t cut = 1; !completed && cut < 1000; ++cut) {
      SCOPED_TRACE(::testing::Message() << c.name << " at step " << cut);
      FrameRun run;
      run_frames(run, cut, c.fault);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      ASSERT_TRUE(run.end.has_value());
      completed = run.cut == Cut::none;
      const bool close_in = !run.received.empty() && run.received.back().kind == MessageKind::close;

      // Exactly the messages that came in whole, as sent: none made of a part.
      const std::size_t expected_count = messages_complete(run.bytes_in);
      ASSERT_EQ(run.received.size(), expected_count);
      for (std::size_t i = 0; i < expected_count; ++i) {
        EXPECT_EQ(run.received[i].kind, all[i].kind) << "message " << i;
        EXPECT_EQ(run.received[i].data, all[i].data) << "message " << i;
        EXPECT_EQ(run.received[i].close.has_value(), all[i].close.has_value()) << "message " << i;
        if (run.received[i].close && all[i].close) {
          EXPECT_EQ(run.received[i].close->code, all[i].close->code);
          EXPECT_EQ(run.received[i].close->reason, all[i].close->reason);
        }
      }
      // The server got the client's frames up to the lost write, whole.
      const auto sent = decode_client(run.peer_got);
      ASSERT_LE(sent.size(), CLIENT_FRAMES.size());
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), CLIENT_FRAMES.begin()));

      // After the peer's close an end of the stream or a reset is the normal
      // end; before it they are errors, and a timeout is one either way.
      const Error& end = *run.end;
      if (completed) {
        EXPECT_EQ(run.received.size(), all.size());
        EXPECT_EQ(sent.size(), CLIENT_FRAMES.size());
        EXPECT_EQ(end.kind(), Kind::normal_close) << end.text();
      } else if (close_in && (run.cut == Cut::write || c.fault != ReadFault::timeout)) {
        EXPECT_EQ(end.kind(), Kind::normal_close) << end.text();
      } else if (run.cut == Cut::read && c.fault == ReadFault::end_of_stream) {
        EXPECT_EQ(end.protocol_kind(), ProtocolError::reset_without_closing) << end.text();
        EXPECT_EQ(end.text(), "WebSocket protocol error: Connection reset without closing handshake");
      } else {
        const auto code = run.cut == Cut::read && c.fault == ReadFault::timeout ? std::errc::timed_out
                                                                                : std::errc::connection_reset;
        EXPECT_EQ(end.kind(), Kind::io) << end.text();
        EXPECT_EQ(end.io_code(), code) << end.text();
      }
      // Whatever the end, the connection is unusable and says so.
      EXPECT_EQ(run.protocol.state(), State::terminated);
      auto after = run.protocol.poll();
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().kind(), Kind::use_after_close);
      auto send_after = run.protocol.send(MessageKind::binary, bytes_of("late"));
      ASSERT_FALSE(send_after.has_value());
      EXPECT_EQ(send_after.error().kind(), Kind::use_after_close);
    }
    EXPECT_TRUE(completed) << c.name << ": no run got through";
  }
}

}  // namespace
}  // namespace tandrel::ws
