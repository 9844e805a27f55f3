#pragma once
// The WebSocket opening without sockets: the request bytes and the tests
// on the 101 reply (whose reads the flood guard of http_head.hpp bounds).
// Its I/O is opening_io.hpp's.

#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/url.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel::ws {

// GET, Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key.
std::string format_request(const Request& request);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string accept_key(std::string_view key);

// Status 101, Upgrade, Connection, Sec-WebSocket-Accept, no subprotocol:
// in that order.
Result<void> check_reply(const ResponseHead& reply, std::string_view key);

}  // namespace tandrel::ws
