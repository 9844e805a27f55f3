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

// The most of a bridge text ("ip", "error") that is kept and shown, in
// bytes of its decoded UTF-8. The bridge chooses how long these texts are,
// and they only ever end up in one log or report line.
inline constexpr std::size_t MAX_SHOWN_HELLO_TEXT = 256;

// The longest ServerHello taken: a real one is well under 1 KiB. A longer
// reply is refused, and only this much of it is ever held.
inline constexpr std::size_t MAX_SERVER_HELLO_BYTES = 64u << 10;  // 64 KiB

// Sent by the bridge: accepts (ok) or rejects the hello.
//
// "ip" and "error" hold the decoded text as it is shown. A text of at most
// MAX_SHOWN_HELLO_TEXT bytes is kept whole. A longer one is cut to its
// first MAX_SHOWN_HELLO_TEXT bytes, moved back to the start of the
// character that the cut would split, and marked with the whole text's
// length in bytes: a text of 300 "e" is kept as 256 "e" followed by
// "... (300 bytes)".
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
// own level included. Memory beyond the text is a few kilobytes, however
// long its strings are: none is decoded further than it is kept. Every
// error ends with " at line {L} column {C}".
tandrel::diag::Result<ServerHello> parse_server_hello(std::string_view text);

}  // namespace tandrel_wsbridge::handshake
