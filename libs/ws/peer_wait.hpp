#pragma once
// Every wait on the peer, in one place, each with the end it has; all of
// them on the byte stream. Waiting to read has none of its own: a bridge
// may be quiet for hours, and keep-alive notices one that is gone (through
// a proxy, which keep-alive cannot see past, the bridge watch beside the
// reads does: SendSide::watch_bridge). Waiting
// to write ends with the connection's user timeout (USER_TIMEOUT), which
// the kernel applies to bytes the peer does not take. Waiting for the
// peer's input that a write needs first (the rest of one of its TLS
// messages) is the one wait the kernel cannot end (nothing of ours is
// unacknowledged): it carries the stream's input deadline. The opening's
// steps (tunnel, TLS handshake, 101) end at their caller's cancellation,
// which the opening deadline sends; each loop here looks at it before
// every wait, so that a peer that keeps sending cannot hold it off.
//
// The waits on readiness hold no buffer, so a cancelled one loses nothing.

#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tandrel::ws {

namespace asio = boost::asio;

// The stream's socket is readable. Asio's own operation, not a coroutine
// around it: this is the relay's hot wait.
inline auto wait_readable(ByteStream& stream) {
  return stream.socket().async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

// The stream's socket is writable.
inline auto wait_writable(ByteStream& stream) {
  return stream.socket().async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
}

// Readable or writable, whichever comes first: (writable, error).
asio::awaitable<std::pair<bool, boost::system::error_code>> wait_readable_or_writable(ByteStream& stream);

// What the wait of a write that the stream refused until the peer's input
// comes (waits_for_input()) came to: a waiting reader took input in (or
// left), the input is there for the writer to read, the socket took the
// stream's own output first, or the deadline passed as the input came
// (look again before giving up).
enum class InputWait { taken, readable, room, expired };
asio::awaitable<Result<InputWait>> wait_for_input(ByteStream& stream);

// The report for a write that waited `waited` for that input in vain.
Error input_never_came(std::chrono::seconds waited);

// The opening's reads and writes, waiting as they must: slow paths, run
// once a connection. Cancelled, they end with aborted().

// All of `bytes` onto the stream.
asio::awaitable<Result<void>> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes);

// What the stream has for `into`: the bytes read, 0 at its end.
asio::awaitable<Result<std::size_t>> read_some(ByteStream& stream, std::span<std::uint8_t> into);

// Writes what the stream holds of its own (TLS records), waiting for room.
asio::awaitable<Result<void>> flush_all(ByteStream& stream);

// Waits for the peer's input and takes one read of it into the stream:
// false at the end of the stream. It always waits first, so that a peer
// that never stops sending cannot keep the opening from its deadline.
asio::awaitable<Result<bool>> await_input(ByteStream& stream);

}  // namespace tandrel::ws
