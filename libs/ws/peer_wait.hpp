#pragma once
// Every wait of the open connection on its peer, in one place, each with
// the end it has. Waiting to read has none of its own: a bridge may be
// quiet for hours, and keep-alive notices one that is gone. Waiting to
// write ends with the connection's user timeout (USER_TIMEOUT), which the
// kernel applies to bytes the peer does not take. Waiting for the peer's
// input to finish one of its TLS messages is the one wait the kernel
// cannot end (nothing of ours is unacknowledged): it carries a deadline.
//
// The waits on readiness hold no buffer, so a cancelled one loses nothing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace tandrel::ws {

namespace asio = boost::asio;

// How long a write may wait for the rest of a message the peer began (a
// TLS session ticket or key update half in): as long as the user timeout
// lets the peer leave our bytes untaken.
inline constexpr std::chrono::seconds INPUT_WAIT_LIMIT{30};

// The socket is readable. Asio's own operation, not a coroutine around it:
// this is the relay's hot wait.
inline auto wait_readable(asio::ip::tcp::socket& socket) {
  return socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

// The socket is writable.
inline auto wait_writable(asio::ip::tcp::socket& socket) {
  return socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
}

// Readable or writable, whichever comes first: (writable, error).
asio::awaitable<std::pair<bool, boost::system::error_code>> wait_readable_or_writable(asio::ip::tcp::socket& socket);

// What a wait with a deadline came to.
enum class Waited { ready, expired, failed };

// The socket is readable, or `deadline` has passed; `error` holds the
// socket's error when it failed.
asio::awaitable<Waited> wait_readable_until(asio::ip::tcp::socket& socket,
                                            asio::steady_timer::time_point deadline,
                                            boost::system::error_code& error);

// `timer` (one that only this waiter waits on) is cancelled by whoever
// has news, or `deadline` has passed.
asio::awaitable<Waited> wait_woken_until(asio::steady_timer& timer, asio::steady_timer::time_point deadline);

}  // namespace tandrel::ws
