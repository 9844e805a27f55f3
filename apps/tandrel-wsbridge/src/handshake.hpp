#pragma once
// The two JSON records that open every bridge connection: the hello we
// write and the answer we read.

#include "diag/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel_wsbridge::handshake {

inline constexpr std::uint32_t VERSION = 1;

// Sent by the shim: which ACE host and ports the bridge relays to.
struct ClientHello {
  std::uint32_t v = VERSION;
  std::string host;
  std::uint16_t login_port = 0;
  std::optional<std::uint16_t> world_port;  // the key is left out when absent
};

// Compact JSON, keys in the order v, host, login_port, world_port. Fails
// with the writer's error (a host that is not valid UTF-8).
tandrel::diag::Result<std::string> to_json(const ClientHello& hello);

// Sent by the bridge: accepts (ok) or rejects the hello.
struct ServerHello {
  std::uint32_t v = 0;
  bool ok = false;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> login_port;
  std::optional<std::uint16_t> world_port;
  std::optional<std::string> error;
};

// Strict reader: an object (keys in any order, unknown keys skipped) or
// the array [v, ok, ip, login_port, world_port, error] with the last four
// optional, with only blanks, tabs and line breaks around it (no
// byte-order mark). Skipped values may nest 128 levels deep, the hello's
// own level included. Memory beyond the text is a few kilobytes plus the
// strings the hello keeps. Every error ends with " at line {L} column {C}".
tandrel::diag::Result<ServerHello> parse_server_hello(std::string_view text);

}  // namespace tandrel_wsbridge::handshake
