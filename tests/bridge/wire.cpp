/*
 * Builds and parses the bytes of the WebSocket opening handshake and of its frames, without state
 * or I/O. The key that request_key() finds in a request head goes through accept_value() into the
 * 101 reply. Client frames are parsed from the front of a buffer, server frames are built
 * unmasked, and relay frames are binary messages whose payload starts with a port.
 */
#include "bridge/wire.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace test_bridge {

std::string accept_value(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr);
  unsigned char encoded[64] = {};
  // A 20-byte SHA-1 digest encodes to 28 characters; the returned count leaves out the terminating
  // zero that is also written.
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string request_key(std::string_view head) {
  std::string folded(head);
  // Header names match in any case, but the key is case-sensitive Base64. The search therefore
  // uses a lowered copy and the value is cut from the original at the same offsets.
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string name = "\r\nsec-websocket-key:";
  const auto at = folded.find(name);
  if (at == std::string::npos) return {};
  auto begin = at + name.size();
  auto end = head.find("\r\n", begin);
  if (end == std::string::npos) end = head.size();
  while (begin < end && (head[begin] == ' ' || head[begin] == '\t')) ++begin;
  while (end > begin && (head[end - 1] == ' ' || head[end - 1] == '\t')) --end;
  return std::string(head.substr(begin, end - begin));
}

std::string switching_reply(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_value(key) + "\r\n\r\n";
}

// An empty result means the frame is not complete yet, so the caller can retry with more bytes.
// The returned size covers header, mask and payload, which is how far to advance to the next
// frame.
std::optional<std::pair<ClientFrame, std::size_t>> parse_client_frame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  ClientFrame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  frame.opcode = byte(0) & 0x0F;
  frame.masked = (byte(1) & 0x80) != 0;
  std::size_t at = 2;
  std::uint64_t length = byte(1) & 0x7F;
  // For the bytes 82 FE 01 00 the short length is 126, so two more bytes give 256. The mask is
  // then at offset 4, the payload at 8, and the frame takes 264 bytes.
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (bytes.size() < at + extended) return std::nullopt;
  if (extended > 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(at + i);
    at += extended;
  }
  const std::size_t mask_at = at;
  if (frame.masked) at += 4;
  if (bytes.size() < at + length) return std::nullopt;
  frame.payload.assign(bytes.substr(at, length));
  if (frame.masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ bytes[mask_at + i % 4]);
  }
  return std::pair{std::move(frame), at + length};
}

std::string server_frame(unsigned opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  // The shortest length form is used: 300 bytes are written as 126, 0x01, 0x2C.
  if (payload.size() <= 125) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

std::string relay_frame(std::uint16_t port, std::string_view datagram) {
  // The port goes high byte first, so 8080 becomes 0x1F, 0x90.
  std::string payload{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  payload += datagram;
  return server_frame(0x2, payload);
}

std::optional<std::pair<std::uint16_t, std::string>> split_relay_frame(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  // Without the unsigned casts a byte such as 0x90 could be sign-extended and corrupt the high
  // byte. A payload of exactly two bytes is valid and gives an empty datagram.
  const auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                               static_cast<unsigned char>(payload[1]));
  return std::pair{port, std::string(payload.substr(2))};
}

}  // namespace test_bridge
