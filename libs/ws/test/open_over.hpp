#pragma once
// The WebSocket opening as the client runs it on a socket already
// connected: the byte stream (TLS for wss://), then the upgrade.

#include "ws/byte_stream.hpp"
#include "ws/opening_io.hpp"
#include "ws/tls_handshake.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace tandrel::ws::test {

inline boost::asio::awaitable<Result<Opened>> open_over(boost::asio::ip::tcp::socket socket, Request request) {
  ByteStream stream(std::move(socket));
  if (auto secured = co_await secure(stream, request); !secured) co_return std::unexpected(std::move(secured.error()));
  co_return co_await open_websocket(stream, request);
}

}  // namespace tandrel::ws::test
