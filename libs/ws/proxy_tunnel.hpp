#pragma once
// Through a proxy to the bridge: on a socket connected to the proxy, an
// HTTP CONNECT tunnel or a SOCKS5 connection to the bridge's host and port.
// Once open, the socket carries the bridge's bytes as if it had reached the
// bridge directly. The request and reply checks are pure; the driver waits
// on the socket under its caller's cancellation (the opening deadline).

#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/proxy_env.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::ws {

// "CONNECT host:port HTTP/1.1", its Host header, and Proxy-Authorization:
// Basic when the proxy URL has a user. `target` is "host:port", an IPv6
// host in brackets.
std::string connect_request(const Proxy& proxy, std::string_view target);

// A 2xx status opens the tunnel; any other is the proxy's refusal.
Result<void> check_connect_reply(const Proxy& proxy, const ResponseHead& reply, std::string_view target);

// The tunnel to `host`:`port` (the bridge's) over `socket`, connected to
// the proxy. `resolver_pool` looks the host up for socks5://. Cancelled,
// it ends with cancelled_error(Awaited::proxy_reply).
boost::asio::awaitable<Result<void>> open_tunnel(boost::asio::ip::tcp::socket& socket, const Proxy& proxy,
                                                 std::string host, std::uint16_t port,
                                                 boost::asio::any_io_executor resolver_pool);

}  // namespace tandrel::ws
