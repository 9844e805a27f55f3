/*
 * Composes the HTTP upgrade request as text and decides from the parsed reply head whether the
 * server accepted it. One key ties the two halves together: it goes out in the request, and the
 * check hashes it again to compare with the server's answer, so both must be given the same
 * string. Nothing is kept between calls.
 */
#include "ws/opening.hpp"

#include "ws/base64.hpp"

// SHA1_Init and friends are deprecated in OpenSSL 3 in favour of EVP, but
// EVP starts OpenSSL's provider machinery, which touches some 2 MiB of the
// library for the one digest this program computes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>

namespace tandrel::ws {

std::string format_request(const Request& request) {
  std::string out;
  // The fixed text is 114 bytes and a 24-character key makes it 138, so with the target and host
  // added one allocation is enough.
  out.reserve(160 + request.target.size() + request.host_header.size());
  out += "GET ";
  out += request.target;
  out += " HTTP/1.1\r\nHost: ";
  out += request.host_header;
  out +=
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: ";
  out += request.key;
  out += "\r\n\r\n";
  return out;
}

std::string accept_key(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + guid.size());
  input += key;
  // The key is hashed as the text that was sent, not decoded; the 20-byte digest then becomes 28
  // base64 characters.
  input += guid;

  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA_CTX sha;
  SHA1_Init(&sha);
  SHA1_Update(&sha, input.data(), input.size());
  SHA1_Final(digest.data(), &sha);

  return base64(std::span<const std::uint8_t>(digest));
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool visible_ascii(std::string_view s, bool tabs_too) {
  for (char c : s) {
    // Space is 0x20 and fails. Bytes from 0x80 up fail whether char is signed (negative) or not
    // (above 0x7e).
    const bool visible = c >= 0x21 && c <= 0x7e;
    if (!visible && !(tabs_too && c == '\t')) return false;
  }
  return true;
}

}  // namespace

Result<void> check_reply(const ResponseHead& reply, std::string_view key) {
  if (reply.status != 101) return std::unexpected(Error::http_status(reply.status));

  const Header* upgrade = reply.find("Upgrade");
  // The whole value must match, so a list such as "websocket, h2c" is refused.
  if (upgrade == nullptr || !visible_ascii(upgrade->value, true) ||
      !equals_ignoring_case(upgrade->value, "websocket"))
    return std::unexpected(Error::protocol(ProtocolError::missing_upgrade_websocket));

  const Header* connection = reply.find("Connection");
  if (connection == nullptr || !visible_ascii(connection->value, false) ||
      !equals_ignoring_case(connection->value, "upgrade"))
    return std::unexpected(Error::protocol(ProtocolError::missing_connection_upgrade));

  const Header* accept = reply.find("Sec-WebSocket-Accept");
  if (accept == nullptr || accept->value != accept_key(key))
    return std::unexpected(Error::protocol(ProtocolError::accept_key_mismatch));

  // The request offers no subprotocol, so the header's presence is enough to refuse, whatever its
  // value.
  if (reply.find("Sec-WebSocket-Protocol") != nullptr)
    return std::unexpected(Error::protocol(ProtocolError::server_sent_subprotocol));
  return {};
}

}  // namespace tandrel::ws
