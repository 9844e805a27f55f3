#pragma once
// The tunnel layer: through a proxy to the bridge, over the byte stream of
// a connection to the proxy, an HTTP CONNECT tunnel or a SOCKS5 connection
// to the bridge's host and port. Once open, the stream carries the
// bridge's bytes as if it had reached the bridge directly. The messages
// are http_connect.hpp's and socks5.hpp's; every wait here is the byte
// stream's (peer_wait.hpp), under the caller's cancellation (the opening
// deadline).

#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"
#include "ws/proxy_env.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace tandrel::ws {

// The tunnel to `host`:`port` (the bridge's) over `stream`, connected to
// the proxy. `resolver_pool` looks the host up for socks5://. Cancelled,
// it ends with cancelled_error(Awaited::proxy_reply).
boost::asio::awaitable<Result<void>> open_tunnel(ByteStream& stream, const Proxy& proxy, std::string host,
                                                 std::uint16_t port, boost::asio::any_io_executor resolver_pool);

// The socks5:// tunnel once the bridge's host has been looked up: a CONNECT
// to each of `addresses` in turn while the proxy reports the one before
// unreachable or refused, each over a new connection to the proxy (which
// then replaces `stream`'s). `host` names the bridge in the report.
boost::asio::awaitable<Result<void>> open_socks_tunnel(ByteStream& stream, const Proxy& proxy, std::string host,
                                                       std::span<const boost::asio::ip::address> addresses,
                                                       std::uint16_t port,
                                                       boost::asio::any_io_executor resolver_pool);

}  // namespace tandrel::ws
