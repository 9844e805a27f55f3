#pragma once
// The opening's reads and writes on a byte stream, plain or TLS, waiting as
// they must: slow paths, run once a connection. Each loop looks at its
// caller's cancellation before every wait, so that a peer that keeps
// sending (records that carry nothing, say) cannot hold off the opening's
// deadline; a cancelled step ends with the I/O error "Operation canceled".

#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"
#include "ws/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tandrel::ws {

namespace asio = boost::asio;

// The byte stream for the request's scheme over the dialled socket: the
// socket itself for "ws"; for "wss" a TLS session over it, whose TLS
// handshake runs here (secure()). The one place that picks the transport.
asio::awaitable<Result<ByteStream>> open_stream(asio::ip::tcp::socket socket, const Request& request);

// The TLS handshake over the stream's socket, for the URL's host; no byte
// of the opening request goes out before the certificate has passed. From
// then on the stream is secure.
asio::awaitable<Result<void>> secure(ByteStream& stream, std::string_view host);

// All of `bytes` onto the stream.
asio::awaitable<Result<void>> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes);

// What the stream has for `into`: the bytes read, 0 at its end.
asio::awaitable<Result<std::size_t>> read_some(ByteStream& stream, std::span<std::uint8_t> into);

}  // namespace tandrel::ws
