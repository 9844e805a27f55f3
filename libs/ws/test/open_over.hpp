#pragma once
// The WebSocket opening as the client runs it on a socket already
// connected: the byte stream (TLS for wss://), then the upgrade.

#include "ws/dial.hpp"
#include "ws/stream_steps.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace tandrel::ws::test {

inline boost::asio::awaitable<Result<Opened>> open_over(boost::asio::ip::tcp::socket socket, Request request) {
  auto stream = co_await open_stream(std::move(socket), request);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await open_websocket(*stream, request);
}

}  // namespace tandrel::ws::test
