/*
 * Pins down the exact wording of the WebSocket client's errors, the chain of causes each one
 * reports, the accessors that tell kinds apart, and the lookup of HTTP reason phrases. Two tests
 * are tables: a row pairs an error built by its factory with the strings expected, and a loop
 * compares them with what the error yields. Strings are matched whole, so a change to a display
 * text has to be made in these tables too.
 */
#include "ws/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tandrel::ws {
namespace {

// The messages of the report chain, outermost first.
std::vector<std::string> chain(const Error& e) {
  std::vector<std::string> out;
  // Kept in a named local because the loop's pointers start at it and follow its causes; the
  // messages are stored as strings in the result, which outlives it.
  const diag::Error report = e.to_error();
  for (const diag::Error* c = &report; c != nullptr; c = c->cause()) out.push_back(c->message());
  return out;
}

// The expected chain must not be empty, since the loop takes its front as the display text. An
// error without a cause has that one entry.
struct Case {
  Error error;
  std::vector<std::string> chain;  // the display text first
};

// The rows cover three chain lengths: one entry for kinds without a cause, two where the inner
// error follows the prefixed text, and three for http_parse. An HTTP status shows its detail in
// the text yet still has one entry.
TEST(WsError, TextsAndCauses) {
  // Both the number and the wording come from the operating system; 111 is ECONNREFUSED on Linux.
  const std::string refused = "Connection refused (os error 111)";
  const Case cases[] = {
      {Error::normal_close(), {"Connection closed normally"}},
      {Error::use_after_close(), {"Trying to work with closed connection"}},
      {Error::write_buffer_full(), {"Write buffer is full"}},
      {Error::utf8(), {"UTF-8 encoding error"}},
      {Error::attack_attempt(), {"Attack attempt detected"}},
      {Error::io(std::error_code(ECONNREFUSED, std::system_category())), {"IO error: " + refused, refused}},
      {Error::io(std::make_error_code(std::errc::connection_reset), "Connection reset while sending"),
       {"IO error: Connection reset while sending", "Connection reset while sending"}},
      {Error::too_many_headers(), {"Space limit exceeded: Too many headers", "Too many headers"}},
      {Error::message_too_long(16777217, 16777216),
       {"Space limit exceeded: Message too long: 16777217 > 16777216", "Message too long: 16777217 > 16777216"}},
      {Error::url(Url::no_host_name), {"URL error: No host name in the URL", "No host name in the URL"}},
      {Error::url(Url::empty_host_name),
       {"URL error: URL contains empty host name", "URL contains empty host name"}},
      {Error::url(Url::unsupported_scheme), {"URL error: URL scheme not supported", "URL scheme not supported"}},
      {Error::url(Url::tls_not_compiled), {"URL error: TLS support not compiled in", "TLS support not compiled in"}},
      {Error::http_status(200), {"HTTP error: 200 OK"}},
      {Error::http_status(404), {"HTTP error: 404 Not Found"}},
      {Error::http_status(301), {"HTTP error: 301 Moved Permanently"}},
      {Error::http_status(599), {"HTTP error: 599 <unknown status code>"}},
      {Error::http_format("invalid port"), {"HTTP format error: invalid port", "invalid port"}},
      {Error::http_format("invalid status code"), {"HTTP format error: invalid status code", "invalid status code"}},
      // The parser's reason is the protocol error's own cause.
      {Error::protocol(ProtocolError::http_parse, "invalid header name"),
       {"WebSocket protocol error: HTTP head parser error: invalid header name",
        "HTTP head parser error: invalid header name", "invalid header name"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.chain.front());
    // Comparing whole vectors also checks the length, so an extra or a lost cause fails as well as
    // a wrong text. The streamed front tells which row failed.
    EXPECT_EQ(chain(c.error), c.chain) << c.chain.front();
  }
}

// Rows give only the inner text; the loop adds the common prefix. A kind whose detail is a cause
// of its own, as with http_parse, doesn't fit here, because the loop expects exactly two links.
// The fragment type and the opcode number are merely filled into the text.
TEST(WsError, ProtocolTexts) {
  const std::pair<Error, std::string> cases[] = {
      {Error::protocol(ProtocolError::wrong_http_version), "HTTP version must be 1.1 or higher"},
      {Error::protocol(ProtocolError::missing_connection_upgrade), "No \"Connection: upgrade\" header"},
      {Error::protocol(ProtocolError::missing_upgrade_websocket), "No \"Upgrade: websocket\" header"},
      {Error::protocol(ProtocolError::accept_key_mismatch), "Key mismatch in \"Sec-WebSocket-Accept\" header"},
      {Error::protocol(ProtocolError::server_sent_subprotocol),
       "SubProtocol error: Server sent a subprotocol but none was requested"},
      {Error::protocol(ProtocolError::opening_incomplete), "Handshake not finished"},
      {Error::protocol(ProtocolError::send_after_closing), "Sending after closing is not allowed"},
      {Error::protocol(ProtocolError::received_after_closing), "Remote sent after having closed"},
      {Error::protocol(ProtocolError::reserved_bits), "Reserved bits are non-zero"},
      {Error::protocol(ProtocolError::masked_frame_from_server), "Received a masked frame from server"},
      {Error::protocol(ProtocolError::fragmented_control_frame), "Fragmented control frame"},
      {Error::protocol(ProtocolError::control_frame_too_big),
       "Control frame too big (payload must be 125 bytes or less)"},
      {Error::protocol(ProtocolError::unexpected_continue_frame), "Continue frame but nothing to continue"},
      {Error::protocol(ProtocolError::expected_fragment, "TEXT"), "While waiting for more fragments received: TEXT"},
      {Error::protocol(ProtocolError::expected_fragment, "BINARY"),
       "While waiting for more fragments received: BINARY"},
      {Error::protocol(ProtocolError::reset_without_closing), "Connection reset without closing handshake"},
      {Error::protocol(ProtocolError::invalid_opcode, "3"), "Encountered invalid opcode: 3"},
      {Error::protocol(ProtocolError::invalid_close_sequence), "Invalid close sequence"},
  };
  for (const auto& [error, inner] : cases) {
    EXPECT_EQ(error.kind(), Kind::protocol);
    EXPECT_EQ(error.inner(), inner);
    // The parentheses around the vector keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(chain(error), (std::vector<std::string>{"WebSocket protocol error: " + inner, inner}));
  }
}

TEST(WsError, KindAccessors) {
  const auto refused = std::error_code(ECONNREFUSED, std::system_category());
  EXPECT_EQ(Error::io(refused).io_code(), refused);
  // An empty optional never equals a plain value, so this also checks that the field is set.
  EXPECT_EQ(Error::protocol(ProtocolError::reserved_bits).protocol_kind(), ProtocolError::reserved_bits);
  EXPECT_EQ(Error::url(Url::tls_not_compiled).url_kind(), Url::tls_not_compiled);
  EXPECT_EQ(Error::utf8().protocol_kind(), std::nullopt);
  EXPECT_EQ(Error::message_too_long(1, 0).kind(), Kind::capacity);
}

// EXPECT_STREQ compares characters, not pointers. A code without a phrase yields nullptr rather
// than an empty string, so a caller has to test the result before using it as text.
TEST(ReasonPhrase, RegistryEntries) {
  EXPECT_STREQ(reason_phrase(101), "Switching Protocols");
  EXPECT_STREQ(reason_phrase(426), "Upgrade Required");
  EXPECT_STREQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(0), nullptr);
  EXPECT_EQ(reason_phrase(306), nullptr);  // unused in the registry
  EXPECT_EQ(reason_phrase(999), nullptr);
}

}  // namespace
}  // namespace tandrel::ws
