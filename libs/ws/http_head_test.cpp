/*
 * Checks the response head parser on strings held in memory, covering whole heads, cut heads,
 * lenient forms and refusals. The tests pass their text through one helper and tell three outcomes
 * apart: an error in the outer result, an empty optional while more bytes are needed, and a head.
 * The outer result therefore has to be tested before the optional inside it is read.
 */
#include "ws/http_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::ws {
namespace {

// Views the text without copying it. A temporary string is fine as the argument, since the head
// that comes back owns its strings. HTTP/1.0 is not allowed here, the parser's default.
Result<std::optional<ResponseHead>> parse(std::string_view text) {
  return parse_response_head(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

const std::string GOOD_HEAD =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection:Upgrade\r\n"
    "Sec-WebSocket-Accept: \t s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \t\r\n"
    "X-Empty:\r\n"
    "X-Inner:  a \t b  \r\n"
    "\r\n";

TEST(ResponseHead, CompleteHeadAndLeftover) {
  const std::string frame = "\x81\x02hi";
  const auto r = parse(GOOD_HEAD + frame);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const ResponseHead& head = **r;
  EXPECT_EQ(head.minor_version, 1);
  EXPECT_EQ(head.status, 101);
  EXPECT_EQ(head.reason, "Switching Protocols");
  // The four bytes of the frame after the empty line are not counted, so a caller can tell where
  // the leftover begins.
  EXPECT_EQ(head.length, GOOD_HEAD.size());
  ASSERT_EQ(head.headers.size(), 5u);
  EXPECT_EQ(head.headers[1].name, "Connection");
  EXPECT_EQ(head.headers[1].value, "Upgrade");
  EXPECT_EQ(head.headers[2].value, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(head.headers[3].value, "");
  EXPECT_EQ(head.headers[4].value, "a \t b");
  ASSERT_NE(head.find("sec-websocket-ACCEPT"), nullptr);
  EXPECT_EQ(head.find("sec-websocket-ACCEPT"), &head.headers[2]);
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), nullptr);
}

TEST(ResponseHead, EveryPrefixNeedsMore) {
  // Stops one short of the full size. The cuts include those between CR and LF, where the parser
  // must ask for more and not report a bad line end.
  for (std::size_t n = 0; n < GOOD_HEAD.size(); ++n) {
    const auto r = parse(std::string_view(GOOD_HEAD).substr(0, n));
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().text();
    EXPECT_FALSE(r->has_value()) << n;
  }
}

TEST(ResponseHead, LenientForms) {
  // The second and third cases differ by the space after the status, and both give an empty
  // reason. The last shows that a minor version above 1 and a status as high as 999 are let
  // through.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 101 OK\nUpgrade: websocket\n\n", "OK"},  // bare LF line ends
      {"HTTP/1.1 101 \r\n\r\n", ""},
      {"HTTP/1.1 101\r\n\r\n", ""},
      {"HTTP/1.1 200 Caf\xc3\xa9 \t ok\r\n\r\n", "Caf\xc3\xa9 \t ok"},  // obs-text, blanks
      {"HTTP/1.2 999 Whatever\r\n\r\n", "Whatever"},
  };
  for (const auto& [text, reason] : cases) {
    const auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    ASSERT_TRUE(r->has_value()) << text;
    EXPECT_EQ((*r)->reason, reason);
    EXPECT_EQ((*r)->length, text.size());
  }
}

// Each fault is seen before the head is complete.
TEST(ResponseHead, ParserReasons) {
  const std::string status = "HTTP/1.1 101 OK\r\n";
  // The reason depends on which byte stops the parser. In "HTTP/1.11" the second minor digit
  // stands where a space must be, so the version is at fault; in "1011" the fourth digit follows a
  // full status, so the status is. A folded line starts with a blank, which leaves an empty name.
  // The NUL case passes its length of 8, or the string would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/2", "invalid HTTP version"},
      {"http/1.1 101 OK\r\n", "invalid HTTP version"},
      {"\r\nHTTP/1.1 101 OK\r\n", "invalid HTTP version"},
      {"HTTP/1.x 101 OK\r\n", "invalid HTTP version"},
      {"HTTP/1.11 101 OK\r\n", "invalid HTTP version"},
      {"HTTP/1.1  101 OK\r\n", "invalid response status"},
      {"HTTP/1.1 1x1 OK\r\n", "invalid response status"},
      {"HTTP/1.1 1011 OK\r\n", "invalid response status"},
      {"HTTP/1.1 101 O\x01K\r\n", "invalid response status"},
      {"HTTP/1.1 101 OK\rX", "invalid new line"},
      {status + "Bad Name: x\r\n", "invalid header name"},
      {status + "Name : x\r\n", "invalid header name"},
      {status + ": x\r\n", "invalid header name"},
      {status + "Name\r\n", "invalid header name"},
      {status + "Na(me: x\r\n", "invalid header name"},
      {status + "A: b\r\n folded\r\n", "invalid header name"},
      {status + std::string("A: b\0c\r\n", 8), "invalid header value"},
      {status + "A: b\x7f\r\n", "invalid header value"},
      {status + "A: b\rc\r\n", "invalid new line"},
      {status + "A: b\r\n\rX", "invalid new line"},
  };
  for (const auto& [text, reason] : cases) {
    const auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), Kind::protocol) << text;
    EXPECT_EQ(r.error().protocol_kind(), ProtocolError::http_parse) << text;
    EXPECT_EQ(r.error().text(), "WebSocket protocol error: HTTP head parser error: " + reason) << text;
  }
}

// Leaves out the final empty line, so the caller chooses what follows the last field.
std::string head_with_fields(std::size_t n) {
  std::string text = "HTTP/1.1 101 Switching Protocols\r\n";
  for (std::size_t i = 0; i < n; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
  return text;
}

TEST(ResponseHead, FieldLimit) {
  // The parser looks for the empty line before it checks the limit, so exactly 124 fields still
  // make a complete head.
  const auto full = parse(head_with_fields(MAX_HEADERS) + "\r\n");
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->headers.size(), MAX_HEADERS);

  // The first byte of field 125 is enough.
  const auto over = parse(head_with_fields(MAX_HEADERS) + "X");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "Space limit exceeded: Too many headers");
}

TEST(ResponseHead, RefusedAfterCompletion) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.0 101 Switching Protocols\r\n\r\n", "WebSocket protocol error: HTTP version must be 1.1 or higher"},
      {"HTTP/1.1 099 Early\r\n\r\n", "HTTP format error: invalid status code"},
      {"HTTP/1.1 000 Zero\r\n\r\n", "HTTP format error: invalid status code"},
  };
  for (const auto& [text, error] : cases) {
    // Incomplete, it is still only a prefix.
    const auto partial = parse(std::string_view(text).substr(0, text.size() - 2));
    // Without the last CR LF the same text is no error yet, because version and status range are
    // judged once the whole head is in.
    ASSERT_TRUE(partial.has_value()) << text;
    EXPECT_FALSE(partial->has_value()) << text;

    const auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), error);
  }
  const auto hundred = parse("HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(hundred.has_value() && hundred->has_value());
  EXPECT_EQ((*hundred)->status, 100);
}

}  // namespace
}  // namespace tandrel::ws
