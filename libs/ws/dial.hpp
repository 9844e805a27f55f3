#pragma once
// Reaching the bridge: from a request to a connected TCP socket, and the
// WebSocket opening (the upgrade) over that socket.

#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::ws {

namespace asio = boost::asio;

// The URL's explicit port whatever the scheme, else 80 for "ws" and 443 for
// "wss"; any other scheme fails before anything touches the network.
Result<std::uint16_t> dial_port(const Request& request);

// The host as a literal address ("127.0.0.1", "[::1]"), or std::nullopt
// when it has to be looked up.
std::optional<asio::ip::address> literal_address(std::string_view host);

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

// What an opening step was waiting for when its caller cancelled it (per
// operation, any cancellation type): dial() a connection (to the bridge, or
// to its proxy) or the proxy's reply, secure() the TLS handshake,
// open_websocket() the upgrade reply. The cancelled step ends with an I/O
// error of its own, equal to std::errc::operation_canceled, and closes its
// socket.
enum class Awaited { connection, upgrade_reply, tls_handshake, proxy_connection, proxy_reply };

// The step behind an error of dial(), connect_first() or open_websocket()
// (and so of connect()) that ended by cancellation; std::nullopt for any
// other error.
std::optional<Awaited> cancelled_while_awaiting(const Error& error);
// The error of a step cancelled while it waited for `awaited`.
Error cancelled_error(Awaited awaited);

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

// All of dialling: port, addresses, connect, TCP_NODELAY and dead-peer
// detection, then the scheme decides whether the connection may go on
// ("wss" only when built with TLS; connect() then runs the TLS handshake
// with secure(), in stream_steps.hpp).
// With request.proxy, the addresses and the connect are the proxy's, and
// the tunnel to the bridge is opened before the socket is handed back.
asio::awaitable<Result<asio::ip::tcp::socket>> dial(const Request& request, asio::any_io_executor resolver_pool);

struct Opened {
  ResponseHead reply;
  std::vector<std::uint8_t> leftover;  // bytes after the head: the start of the frame stream
};

// Writes the request, reads the reply under the flood guard, checks it.
asio::awaitable<Result<Opened>> open_websocket(ByteStream& stream, const Request& request);

}  // namespace tandrel::ws
