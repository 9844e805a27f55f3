#pragma once
// The parser of an HTTP/1.x response head (the 101, a proxy's reply to
// CONNECT): the bytes so far in, parsed again from the start each time,
// "need more", a head, or an error out; and the flood guard that bounds
// the reads of the 101 (a proxy's reply has its own bound, in
// http_connect.hpp). No sockets.

#include "ws/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::ws {

inline constexpr std::size_t MAX_HEADERS = 124;

// The flood guard's bounds on the reads of the 101's head.
inline constexpr std::size_t MAX_REPLY_BYTES = 65536;
inline constexpr std::size_t MAX_REPLY_READS = 512;
inline constexpr std::size_t SMALL_READ_GRACE = 64;
inline constexpr std::size_t MIN_AVERAGE_READ = 128;

struct Header {
  std::string name;
  std::string value;  // surrounding blanks removed
};

struct ResponseHead {
  std::uint8_t minor_version = 1;  // HTTP/1.x
  std::uint16_t status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::size_t length = 0;  // bytes of the head, the final empty line included

  // First field of that name, compared ignoring ASCII case; nullptr if absent.
  [[nodiscard]] const Header* find(std::string_view name) const;
};

// Parses the head from the start of `bytes`. Returns std::nullopt while the
// head is incomplete. Errors: "Too many headers" (capacity), the parser's
// reasons as ProtocolError::http_parse, HTTP/1.0 as ProtocolError::wrong_http_version,
// a status below 100 as http_format "invalid status code". A proxy's reply
// to CONNECT may be HTTP/1.0, which `allow_http10` lets through.
Result<std::optional<ResponseHead>> parse_response_head(std::span<const std::uint8_t> bytes,
                                                        bool allow_http10 = false);

// Counts the reads of a reply head that returned data.
class FloodGuard {
 public:
  // "Attack attempt detected" once the reads are too many, too large in
  // sum, or too small on average.
  Result<void> on_read(std::size_t bytes);

 private:
  std::size_t reads_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tandrel::ws
