#pragma once
// The WebSocket opening without sockets: the request bytes, the flood
// guard on the reply, and the tests on the reply.

#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/url.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel::ws {

inline constexpr std::size_t READ_CHUNK = 4096;
inline constexpr std::size_t MAX_REPLY_BYTES = 65536;
inline constexpr std::size_t MAX_REPLY_READS = 512;
inline constexpr std::size_t SMALL_READ_GRACE = 64;
inline constexpr std::size_t MIN_AVERAGE_READ = 128;

// GET, Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key.
std::string format_request(const Request& request);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string accept_key(std::string_view key);

// Counts the reads of the reply that returned data.
class FloodGuard {
 public:
  // "Attack attempt detected" once the reads are too many, too large in
  // sum, or too small on average.
  Result<void> on_read(std::size_t bytes);

 private:
  std::size_t reads_ = 0;
  std::size_t bytes_ = 0;
};

// Status 101, Upgrade, Connection, Sec-WebSocket-Accept, no subprotocol:
// in that order.
Result<void> check_reply(const ResponseHead& reply, std::string_view key);

}  // namespace tandrel::ws
