#pragma once
// The TLS layer of a wss:// connection: the TLS handshake over the byte
// stream (after the proxy's tunnel, if any), for the URL's host. No byte of
// the opening request goes out before the certificate has passed; from
// then on the stream is secure. The session itself, without sockets, is
// tls.hpp's.

#include "ws/byte_stream.hpp"
#include "ws/errors.hpp"
#include "ws/url.hpp"

#include <boost/asio/awaitable.hpp>

namespace tandrel::ws {

// For "wss" the TLS handshake; nothing for any other scheme (dial() has
// refused those it cannot serve). Cancelled, it ends with
// cancelled_error(Awaited::tls_handshake).
boost::asio::awaitable<Result<void>> secure(ByteStream& stream, const Request& request);

}  // namespace tandrel::ws
