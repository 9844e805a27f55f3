#pragma once
// The bridge's side of the connection handshake: reading the client's hello
// and writing the compact answer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace devbridge {

struct ClientHello {
  std::string host;
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
};

// Reads the first text message of a connection. The error text is the reason
// sent back to the client in the rejecting answer.
std::expected<ClientHello, std::string> parse_client_hello(std::string_view text);

// {"v":1,"ok":true,"ip":...,"login_port":...,"world_port":...}, compact.
std::string accept_text(std::string_view ip, std::uint16_t login_port, std::uint16_t world_port);

// {"v":1,"ok":false,"error":...}, compact.
std::string reject_text(std::string_view reason);

}  // namespace devbridge
