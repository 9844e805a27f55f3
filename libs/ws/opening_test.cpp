/*
 * Pins down the opening's exact request bytes, its accept value, the limits of the flood guard and
 * the verdict on a range of reply heads. The guard tests step right up to a limit and then one
 * past it, each arranged so that a single rule can refuse. The reply tests run whole heads through
 * the real parser before the check, and compare error texts, so a reworded message fails here too.
 */
#include "ws/opening.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::ws {
namespace {

// The sample key of RFC 6455 section 1.3 and its accept value.
constexpr std::string_view KEY = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Opening, RequestBytes) {
  Request request;
  request.scheme = "ws";
  request.host = "127.0.0.1";
  // The port in the expected bytes comes from host_header; format_request reads neither scheme,
  // host nor port.
  request.port = 8080;
  request.host_header = "127.0.0.1:8080";
  request.target = "/relay?x=1";
  request.key = std::string(KEY);
  EXPECT_EQ(format_request(request),
            "GET /relay?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:8080\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "\r\n");
}

TEST(Opening, AcceptKey) {
  EXPECT_EQ(accept_key(KEY), ACCEPT);
  EXPECT_EQ(accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");  // SHA-1 of the GUID alone
}

TEST(FloodGuard, TotalBytes) {
  FloodGuard guard;
  // The limit itself is still allowed; the single byte after it is refused.
  EXPECT_TRUE(guard.on_read(MAX_REPLY_BYTES));
  const auto r = guard.on_read(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Attack attempt detected");
}

TEST(FloodGuard, SmallReadsAfterGrace) {
  FloodGuard guard;
  for (std::size_t i = 0; i < SMALL_READ_GRACE; ++i) ASSERT_TRUE(guard.on_read(1)) << i;
  EXPECT_TRUE(guard.on_read(0));  // a read without data does not count
  // The grace is used up, and one more byte leaves the average at 1 byte a read, far below the
  // minimum.
  EXPECT_FALSE(guard.on_read(1));

  // Read 65 brings the average to exactly 128: allowed; a byte less is not.
  const std::size_t needed = MIN_AVERAGE_READ * (SMALL_READ_GRACE + 1) - SMALL_READ_GRACE;
  // With 64 reads of grace and a minimum of 128, needed is 128 * 65 - 64 = 8256. The 64 single
  // bytes and that read make 8320, which is 65 * 128; one byte less makes 8319 and falls short.
  FloodGuard exact;
  FloodGuard short_by_one;
  for (std::size_t i = 0; i < SMALL_READ_GRACE; ++i) {
    ASSERT_TRUE(exact.on_read(1));
    ASSERT_TRUE(short_by_one.on_read(1));
  }
  EXPECT_TRUE(exact.on_read(needed));
  EXPECT_FALSE(short_by_one.on_read(needed - 1));
}

TEST(FloodGuard, ReadCount) {
  FloodGuard guard;
  // Each read is exactly the minimum average, so the average rule stays satisfied and the count
  // alone refuses the next one. This holds as long as all these reads together stay within
  // MAX_REPLY_BYTES.
  for (std::size_t i = 0; i < MAX_REPLY_READS; ++i) ASSERT_TRUE(guard.on_read(MIN_AVERAGE_READ)) << i;
  EXPECT_FALSE(guard.on_read(MIN_AVERAGE_READ));
}

ResponseHead head_of(const std::string& text) {
  auto r = parse_response_head(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The outer result fails on a malformed head, the inner optional is empty on an incomplete one.
  // ASSERT cannot be used in a function that returns a value, so a bad row is reported here and
  // goes on with a default head.
  EXPECT_TRUE(r.has_value() && r->has_value()) << text;
  return r && *r ? **r : ResponseHead{};
}

TEST(CheckReply, Table) {
  const std::string upgrade = "Upgrade: websocket\r\n";
  const std::string connection = "Connection: Upgrade\r\n";
  const std::string accept = "Sec-WebSocket-Accept: " + std::string(ACCEPT) + "\r\n";
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string no_upgrade = "WebSocket protocol error: No \"Upgrade: websocket\" header";
  const std::string no_connection = "WebSocket protocol error: No \"Connection: upgrade\" header";
  const std::string mismatch = "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header";

  // Each row is a head without its closing blank line, and the error text expected, empty when the
  // reply must pass. The literal with \xc3\xa9 is split because the b after it would be read as
  // another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {ok + upgrade + connection + accept, ""},
      {ok + "upgrade: WebSocket\r\nconnection: UPGRADE\r\n" + accept, ""},
      {ok + upgrade + connection + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n", ""},
      // The status decides first, whatever else is wrong.
      {"HTTP/1.1 200 OK\r\n", "HTTP error: 200 OK"},
      {"HTTP/1.1 302 Found\r\nLocation: ws://elsewhere/\r\n" + upgrade + connection + accept,
       "HTTP error: 302 Found"},
      {"HTTP/1.1 599 Odd\r\n", "HTTP error: 599 <unknown status code>"},
      {ok + connection + accept, no_upgrade},
      {ok + "Upgrade: websocket, h2c\r\n" + connection + accept, no_upgrade},
      {ok + "Upgrade: web\tsocket\r\n" + connection + accept, no_upgrade},
      {ok + "Upgrade: w\xc3\xa9" "bsocket\r\n" + connection + accept, no_upgrade},
      {ok + upgrade + accept, no_connection},
      {ok + upgrade + "Connection: keep-alive, Upgrade\r\n" + accept, no_connection},
      {ok + upgrade + "Connection: Upgrade, keep-alive\r\n" + accept, no_connection},
      {ok + upgrade + connection, mismatch},
      {ok + upgrade + connection + "Sec-WebSocket-Accept: " + std::string(accept_key("other")) + "\r\n", mismatch},
      {ok + upgrade + connection + "Sec-WebSocket-Accept: S3PPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", mismatch},
      {ok + upgrade + connection + accept + "Sec-WebSocket-Protocol: chat\r\n",
       "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was requested"},
      // Earlier tests win over later ones.
      {ok + "Connection: close\r\n" + "Sec-WebSocket-Protocol: chat\r\n", no_upgrade},
      {ok + upgrade + "Sec-WebSocket-Protocol: chat\r\n", no_connection},
  };
  for (const auto& [text, error] : cases) {
    const auto r = check_reply(head_of(text + "\r\n"), KEY);
    if (error.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << text << ": " << r.error().text();
    } else {
      // ASSERT, because error() below needs a failed result; a row that passes by mistake ends the
      // table.
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().text(), error) << text;
    }
  }
}

}  // namespace
}  // namespace tandrel::ws
