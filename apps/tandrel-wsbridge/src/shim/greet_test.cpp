/*
 * Runs the opening handshake against a scripted connection and checks what it sends, how many
 * items it reads, what it logs and how its errors are built. perform_handshake is a template, so
 * the fake takes the place of the real connection without a network. Tests fill the fake's script,
 * pass it to a helper that runs the coroutine to its end on a private io_context, and then look at
 * the result and at what the fake recorded. The tables separate failures that the handshake states
 * itself, with no cause, from those that wrap a parser or transport error.
 */
#include "shim/greet.hpp"

#include "diag/log.hpp"
#include "ws/connection.hpp"
#include "ws/errors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tandrel_wsbridge::shim {
namespace {

namespace asio = boost::asio;
namespace ws = tandrel::ws;
using tandrel::diag::Result;

// Plays the bridge: records what was sent and hands out scripted items;
// the end once the script is used up.
struct FakeConnection {
  std::deque<ws::Item> script;
  // When set, sends fail with this error; reads are not affected.
  std::optional<ws::Error> send_error;
  std::vector<std::pair<ws::MessageKind, std::string>> sent;
  // Counts calls of next(), including one that finds the script used up. The tests use it to show
  // that the handshake takes a single item, or none when it fails earlier.
  int reads = 0;

  asio::awaitable<ws::Result<void>> send(ws::MessageKind kind, std::span<const std::uint8_t> payload) {
    // Recorded before the error is considered, so a send that fails still shows up in `sent`.
    sent.emplace_back(kind, std::string(payload.begin(), payload.end()));
    if (send_error) co_return std::unexpected(*send_error);
    co_return ws::Result<void>{};
  }

  asio::awaitable<ws::Item> next() {
    ++reads;
    if (script.empty()) co_return ws::Item{std::nullopt};
    auto item = std::move(script.front());
    script.pop_front();
    co_return item;
  }
};

// Builds an item without a close frame. Nothing is marked as dropped; tests of overlong messages
// set that field themselves.
ws::Item message(ws::MessageKind kind, std::string_view data) {
  return ws::Item{ws::Message{kind, std::vector<std::uint8_t>(data.begin(), data.end()), std::nullopt}};
}
ws::Item text(std::string_view data) { return message(ws::MessageKind::text, data); }
// `nullopt` stands for a close message that came without code and reason.
ws::Item close_message(std::optional<ws::CloseFrame> frame) {
  return ws::Item{ws::Message{ws::MessageKind::close, {}, std::move(frame)}};
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Host and ports end up in the hello, and the host also in the log line, so the expected texts
// below depend on these values. The handshake does not look at `bridge`: dialling has happened
// before it starts.
Config default_config() {
  Config config;
  config.bridge = "ws://127.0.0.1:9002/";
  config.upstream_host = "127.0.0.1";
  config.ace_login_port = 9000;
  config.ace_world_port = 9001;
  return config;
}

Result<void> handshake_over(FakeConnection& conn, const Config& config) {
  asio::io_context io;
  // Filled by the coroutine. It is optional so that a coroutine that never finished can be told
  // from one that returned a result.
  std::optional<Result<void>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await perform_handshake(conn, config); },
      [](std::exception_ptr e) {
        // An exception from the coroutine leaves through io.run() and fails the test, where it
        // would otherwise be lost.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  if (!out) return tandrel::diag::fail("handshake did not complete");
  return std::move(*out);
}

// Info lines on, no colours; the logger reads its settings once.
void init_logging() {
  // A function-local static: the body runs on the first call and is skipped on later ones.
  static const bool done = [] {
    ::setenv("TANDREL_LOG", "info", 1);
    ::setenv("TANDREL_LOG_STYLE", "never", 1);
    // Has to come after the variables are set, since this is the call that reads them.
    tandrel::diag::log::init_from_env();
    return true;
  }();
  (void)done;
}

TEST(PerformHandshake, SendsTheHelloAndLogsTheAcceptance) {
  init_logging();
  struct Case {
    const char* name;
    std::string reply;
    std::string logged;
  };
  // Fields missing from the reply are logged as an empty address and port 0. `ok` alone decides:
  // another version, other ports or an error text beside `ok: true` do not turn the answer into a
  // refusal. In the array form the values are taken by position, `v` first and then `ok`.
  const std::vector<Case> cases = {
      {"full answer", R"({"v":1,"ok":true,"ip":"10.1.2.3","login_port":9000,"world_port":9001})",
       "bridge resolved 127.0.0.1 → 10.1.2.3 (login=9000, world=9001)\n"},
      {"bare answer", R"({"v":1,"ok":true})", "bridge resolved 127.0.0.1 →  (login=0, world=0)\n"},
      {"other ports and version change only the line", R"({"v":2,"ok":true,"login_port":1,"world_port":2,"error":"x"})",
       "bridge resolved 127.0.0.1 →  (login=1, world=2)\n"},
      {"address that drives the terminal", "{\"v\":1,\"ok\":true,\"ip\":\"\\u001b[31mevil\"}",
       "bridge resolved 127.0.0.1 → \\u{1b}[31mevil (login=0, world=0)\n"},
      {"array form", "[1,true]", "bridge resolved 127.0.0.1 →  (login=0, world=0)\n"},
      // Cut to 256 bytes (128 characters) first, then each one escaped.
      {"long address of C1 controls", R"({"v":1,"ok":true,"ip":")" + repeated(R"(\u0080)", 1000) + R"("})",
       "bridge resolved 127.0.0.1 → " + repeated(R"(\u{80})", 128) + "... (2000 bytes) (login=0, world=0)\n"},
  };
  for (const auto& c : cases) {
    FakeConnection conn;
    conn.script.push_back(text(c.reply));
    // A second item that must stay in the script: `reads` is expected to be 1.
    conn.script.push_back(text("never read"));
    // The log line goes to stderr. The capture is ended before the first assertion, so that one
    // that leaves the test early does not leave stderr captured.
    testing::internal::CaptureStderr();
    auto result = handshake_over(conn, default_config());
    const std::string logged = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(result) << c.name << ": " << result.error().report();
    ASSERT_EQ(conn.sent.size(), 1u) << c.name;
    EXPECT_EQ(conn.sent[0].first, ws::MessageKind::text) << c.name;
    // Compared as exact text, which also fixes the order of the keys and the absence of spaces.
    EXPECT_EQ(conn.sent[0].second, R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9001})") << c.name;
    EXPECT_EQ(conn.reads, 1) << c.name;
    // Level and target may stand anywhere in the output, but the message must be its very end,
    // newline included. What else the prefix holds is left open, while further output after the
    // message would fail.
    EXPECT_NE(logged.find("INFO  tandrel_wsbridge::shim"), std::string::npos) << c.name << ": " << logged;
    EXPECT_TRUE(logged.ends_with("] " + c.logged)) << c.name << ": " << logged;
  }
}

TEST(PerformHandshake, FailsWithoutCause) {
  struct Case {
    const char* name;
    // May hold more items than the handshake should read, as in the "ping first" case.
    std::vector<ws::Item> script;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"rejection with reason", {text(R"({"v":1,"ok":false,"error":"upstream unreachable"})")},
                   "bridge rejected handshake: upstream unreachable"});
  // A missing reason and a null one, in the next case, give the same message with nothing after
  // the colon.
  cases.push_back({"rejection without reason", {text(R"({"v":1,"ok":false})")}, "bridge rejected handshake: "});
  cases.push_back({"rejection with null reason", {text(R"({"v":1,"ok":false,"error":null,"ip":"1.2.3.4"})")},
                   "bridge rejected handshake: "});
  cases.push_back({"reason that drives the terminal",
                   {text("{\"v\":1,\"ok\":false,\"error\":\"\\u001b]0;pwned\\u0007 \\u009b2J \\u007f\"}")},
                   "bridge rejected handshake: \\u{1b}]0;pwned\\u{7} \\u{9b}2J \\u{7f}"});
  // U+202E and U+2066 change the direction of text. They are not control characters in the narrow
  // sense but could make the line read differently, so they are escaped too.
  cases.push_back({"reason that reorders the line", {text(R"({"v":1,"ok":false,"error":"\u202egpj.exe\u2066"})")},
                   "bridge rejected handshake: \\u{202e}gpj.exe\\u{2066}"});
  // The reason is cut to 256 bytes, and the note after it gives the full length.
  cases.push_back({"long reason", {text(R"({"v":1,"ok":false,"error":")" + std::string(100000, 'e') + R"("})")},
                   "bridge rejected handshake: " + std::string(256, 'e') + "... (100000 bytes)"});
  cases.push_back({"long reason of escape characters",
                   {text(R"({"v":1,"ok":false,"error":")" + repeated(R"(\u001b)", 300) + R"("})")},
                   "bridge rejected handshake: " + repeated(R"(\u{1b})", 256) + "... (300 bytes)"});
  // An empty script makes the first read report the end of the connection.
  cases.push_back({"end before the reply", {}, "ws closed before handshake reply"});
  // Although an acceptance follows, the ping is judged as the reply, because the handshake does
  // not skip control messages.
  cases.push_back({"ping first", {message(ws::MessageKind::ping, "\x01\x02"), text(R"({"v":1,"ok":true})")},
                   "handshake reply was not text: Ping([1, 2])"});
  cases.push_back({"pong", {message(ws::MessageKind::pong, "")}, "handshake reply was not text: Pong([])"});
  // The length is given because the payload contains a zero byte, at which a plain C string would
  // end. The bytes 0x23 and 0x28 are printed in decimal, as 35 and 40.
  cases.push_back({"binary", {message(ws::MessageKind::binary, std::string("\x23\x28\x00\xff", 4))},
                   "handshake reply was not text: Binary([35, 40, 0, 255])"});
  // 64 values are listed, then the total. The helper builds the same list: one 7 without a comma
  // and 63 more with one.
  cases.push_back({"long binary cut short", {message(ws::MessageKind::binary, std::string(100000, '\x07'))},
                   "handshake reply was not text: Binary([" + [] {
                     std::string list = "7";
                     for (int i = 1; i < 64; ++i) list += ", 7";
                     return list;
                   }() + ", ...] (100000 bytes))"});
  // Over the hello's bound: the reader kept only the bound's worth.
  cases.push_back({"hello too long", {[] {
                     // 65536 bytes kept and 1 dropped make the 65537 in the message. The text is
                     // no JSON either, yet no parser error is expected, since the length is
                     // checked before parsing.
                     ws::Message reply{ws::MessageKind::text, std::vector<std::uint8_t>(65536, 'e'), std::nullopt};
                     reply.dropped = 1;
                     return ws::Item(std::move(reply));
                   }()},
                   "handshake reply too long: 65537 bytes (at most 65536)"});
  // Also over the bound, but the kind is checked before the length, so the message names the kind.
  // Its total is 65536 kept plus 100 dropped, 65636.
  cases.push_back({"binary too long", {[] {
                     ws::Message reply{ws::MessageKind::binary, std::vector<std::uint8_t>(65536, 7), std::nullopt};
                     reply.dropped = 100;
                     return ws::Item(std::move(reply));
                   }()},
                   "handshake reply was not text: Binary([" + [] {
                     std::string list = "7";
                     for (int i = 1; i < 64; ++i) list += ", 7";
                     return list;
                   }() + ", ...] (65636 bytes))"});
  cases.push_back({"close with reason", {close_message(ws::CloseFrame{1000, "bye"})},
                   "handshake reply was not text: Close(1000 \"bye\")"});
  cases.push_back({"close without payload", {close_message(std::nullopt)}, "handshake reply was not text: Close(None)"});
  // Two steps of escaping: quotes and backslashes in the reason get a backslash when it is put in
  // quotes, then the control characters of the whole text are replaced. The second step leaves the
  // backslashes of the first alone.
  cases.push_back({"close reason that drives the terminal", {close_message(ws::CloseFrame{4000, "\x1b[2J\"q\""})},
                   "handshake reply was not text: Close(4000 \"\\u{1b}[2J\\\"q\\\"\")"});

  for (auto& c : cases) {
    FakeConnection conn;
    for (auto& item : c.script) conn.script.push_back(std::move(item));
    auto result = handshake_over(conn, default_config());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    // The message is the whole error here; no lower error hangs beneath it.
    EXPECT_EQ(result.error().cause(), nullptr) << c.name;
    // The hello goes out before the reply is judged, so it has been sent in each of these cases.
    EXPECT_EQ(conn.sent.size(), 1u) << c.name;
    EXPECT_EQ(conn.reads, 1) << c.name;
  }
}

TEST(PerformHandshake, UnreadableReplyCarriesTheReaderError) {
  struct Case {
    const char* name;
    std::string reply;
    std::string cause;
  };
  // The columns fix where reading stopped: column 21 is the closing quote of the second `ok`,
  // column 35 the last digit of 70000. With both fields missing, `v` is the one reported. The
  // first byte of the byte-order mark is not valid UTF-8 by itself, so it appears as a raw byte,
  // \x{ef}, and not as a character.
  const std::vector<Case> cases = {
      {"ok missing", R"({"v":1})", "missing field `ok` at line 1 column 7"},
      {"v and ok missing", R"({"ip":"x"})", "missing field `v` at line 1 column 10"},
      {"ok twice", R"({"v":1,"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 21"},
      {"port out of range", R"({"v":1,"ok":true,"login_port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 35"},
      {"array of one", "[1]", "invalid length 1, expected struct ServerHello with at least 2 elements at line 1 column 3"},
      // nlohmann echoes what it read; DEL and C1 must not pass through.
      {"syntax error echoing bridge bytes", "\x7f\xc2\x9b",
       "syntax error while parsing value - invalid literal; last read: '\\u{7f}' at line 1 column 1"},
      {"byte-order mark", "\xef\xbb\xbf{\"v\":1,\"ok\":true}",
       "syntax error while parsing value - invalid literal; last read: '\\x{ef}' at line 1 column 1"},
  };
  for (const auto& c : cases) {
    FakeConnection conn;
    conn.script.push_back(text(c.reply));
    auto result = handshake_over(conn, default_config());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "parse handshake reply") << c.name;
    ASSERT_NE(result.error().cause(), nullptr) << c.name;
    EXPECT_EQ(result.error().cause()->message(), c.cause) << c.name;
    // The parser's error is rebuilt from its escaped message and given one context, so the chain
    // is exactly two deep.
    EXPECT_EQ(result.error().cause()->cause(), nullptr) << c.name;
  }
}

TEST(PerformHandshake, TransportErrorsAreWrapped) {
  // Nothing cancels these handshakes, so the transport error itself must appear as the cause, not
  // the text about the deadline.
  const ws::Error reset = ws::Error::protocol(ws::ProtocolError::reset_without_closing);
  const ws::Error broken = ws::Error::io(std::make_error_code(std::errc::broken_pipe));

  FakeConnection read_fails;
  read_fails.script.push_back(ws::Item{std::unexpected(reset)});
  auto read = handshake_over(read_fails, default_config());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().report(), reset.to_error().context("read handshake reply").report());

  FakeConnection send_fails;
  send_fails.send_error = broken;
  // An acceptance that must stay unread: a failed send ends the handshake before next() is called,
  // which the count of 0 reads confirms.
  send_fails.script.push_back(text(R"({"v":1,"ok":true})"));
  auto sent = handshake_over(send_fails, default_config());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().report(), broken.to_error().context("send handshake").report());
  EXPECT_EQ(send_fails.reads, 0);
}

TEST(PerformHandshake, HostIsSentWithJsonEscapesOrNotAtAll) {
  FakeConnection conn;
  conn.script.push_back(text(R"({"v":1,"ok":true})"));
  Config config = default_config();
  // A quote and a backslash, the two printable characters that JSON strings must escape. The ports
  // below are the ends of the range that a port in use can have.
  config.upstream_host = R"(odd"host\name)";
  config.ace_login_port = 1;
  config.ace_world_port = 65535;
  ASSERT_TRUE(handshake_over(conn, config));
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].second, R"({"v":1,"host":"odd\"host\\name","login_port":1,"world_port":65535})");

  // A host that JSON cannot carry is refused before anything is sent.
  FakeConnection untouched;
  // Three ASCII bytes at indexes 0 to 2, then 0xFE at index 3, a byte that does not occur in
  // UTF-8.
  config.upstream_host = "bad\xfe";
  auto result = handshake_over(untouched, config);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "serialize client hello");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "invalid UTF-8 byte at index 3: 0xFE");
  // The hello is serialized before the connection is touched, so neither a send nor a read has
  // taken place.
  EXPECT_TRUE(untouched.sent.empty());
  EXPECT_EQ(untouched.reads, 0);
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
