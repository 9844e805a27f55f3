#pragma once
// The reach layer: from a request to a byte stream on a connected TCP
// socket, the bridge's or, with a proxy, the proxy's (the tunnel through it
// is tunnel.hpp's). Looks up, connects, sets the socket's options.

#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"
#include "ws/proxy_env.hpp"
#include "ws/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandrel::ws {

namespace asio = boost::asio;

// The URL's explicit port whatever the scheme, else 80 for "ws" and 443 for
// "wss"; any other scheme fails before anything touches the network.
Result<std::uint16_t> dial_port(const Request& request);

// Dead-peer detection on the connection to the bridge. A peer that sends
// nothing for KEEPALIVE_IDLE is probed every KEEPALIVE_INTERVAL; data or
// probes left unacknowledged for USER_TIMEOUT end the connection with
// ETIMEDOUT (the user timeout overrides the probe count when both apply).
// So a bridge host that vanishes is noticed within about 30 s, idle or busy;
// nothing of this shows on the WebSocket wire.
inline constexpr std::chrono::seconds KEEPALIVE_IDLE{10};
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{5};
inline constexpr int KEEPALIVE_COUNT = 4;
inline constexpr std::chrono::milliseconds USER_TIMEOUT{30000};

// Asks the system resolver, a blocking call, on `resolver_pool`, and
// resumes on the caller's executor. The lookup owns copies of what it
// needs: a cancelled resolve() returns at once and leaves the lookup to
// finish unseen.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(
    std::string host, std::uint16_t port, asio::any_io_executor resolver_pool);

// Lookups handed to a resolver pool and not yet over, abandoned ones
// included. A program that finds one at exit ends without joining the pool:
// the system resolver may hold that thread for many seconds.
std::size_t lookups_running();

// One connect per address, in order: the first that succeeds, else the
// last address's error.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_first(std::span<const asio::ip::tcp::endpoint> addresses);

// A connection to the proxy alone, as dial() makes it for a request with
// one: for a tunnel that needs a new one. Cancelled, it ends with
// cancelled_error(Awaited::proxy_connection).
asio::awaitable<Result<ByteStream>> dial_proxy(const Proxy& proxy, asio::any_io_executor resolver_pool);

// All of reaching: port, addresses, connect, TCP_NODELAY and dead-peer
// detection, the bridge's or, with request.proxy, the proxy's; then the
// scheme decides whether the connection may go on ("wss" only when built
// with TLS). Cancelled, it ends with cancelled_error(Awaited::connection),
// or Awaited::proxy_connection.
asio::awaitable<Result<ByteStream>> dial(const Request& request, asio::any_io_executor resolver_pool);

}  // namespace tandrel::ws
