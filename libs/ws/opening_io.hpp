#pragma once
// The WebSocket opening on the byte stream (after the tunnel and TLS, if
// any): the request out, the 101 in. Its pure half is opening.hpp's.

#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/url.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

namespace tandrel::ws {

struct Opened {
  ResponseHead reply;
  std::vector<std::uint8_t> leftover;  // bytes after the head: the start of the frame stream
};

// Writes the request, reads the reply under the flood guard, checks it.
// Cancelled, it ends with cancelled_error(Awaited::opening_reply).
boost::asio::awaitable<Result<Opened>> open_websocket(ByteStream& stream, const Request& request);

}  // namespace tandrel::ws
