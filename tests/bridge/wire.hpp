#pragma once
// The bridge's side of the wire, written once for every test that plays
// the bridge: the 101 reply, frames as a server writes them, and the
// client's frames taken apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace test_bridge {

// The Sec-WebSocket-Accept value for `key`, computed here on its own.
std::string accept_value(std::string_view key);
// The Sec-WebSocket-Key of a request head, or "".
std::string request_key(std::string_view head);
// A correct "101 Switching Protocols" reply to a request with `key`.
std::string switching_reply(std::string_view key);

// One WebSocket frame from the client, unmasked.
struct ClientFrame {
  unsigned opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};
// The frame at the start of `bytes`, and its length on the wire; nullopt
// while it is incomplete.
std::optional<std::pair<ClientFrame, std::size_t>> parse_client_frame(std::string_view bytes);

// A WebSocket frame as a server writes it: FIN set, not masked.
std::string server_frame(unsigned opcode, std::string_view payload);
// A relay frame from the bridge in a binary message: the 2-byte big-endian
// port, then the datagram.
std::string relay_frame(std::uint16_t port, std::string_view datagram);
// The port and the datagram of a relay frame.
std::optional<std::pair<std::uint16_t, std::string>> split_relay_frame(std::string_view payload);

// The shortest accepting hello reply.
inline constexpr std::string_view kHelloOk = R"({"v":1,"ok":true})";

}  // namespace test_bridge
