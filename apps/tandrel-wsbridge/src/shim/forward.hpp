#pragma once
// The two halves of the relay. Each is written against what it uses of the
// connection: a sink that sends one binary message and flushes it, and a
// stream of incoming items.

#include "diag/error.hpp"
#include "diag/log.hpp"
#include "frame.hpp"
#include "shim/endpoint_text.hpp"
#include "shim/handles.hpp"
#include "shim/log_target.hpp"
#include "shim/udp_io.hpp"
#include "ws/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tandrel_wsbridge::shim {

using tandrel::diag::Error;
using tandrel::diag::Result;

// What ends a half that its driver has torn down; nobody sees it.
Error torn_down();

namespace detail {

inline bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// One socket's share of the udp→ws half.
struct Inlet {
  const SharedUdpSocket& socket;
  std::uint16_t ace_port;
  const char* recv_context;
  // The port prefix, then room for one byte more than the largest
  // datagram, so that a longer one shows as such instead of being cut.
  std::array<std::uint8_t, frame::PORT_PREFIX_BYTES + frame::MAX_PACKET_BYTES + 1>& buffer;

  std::span<std::uint8_t> payload_space() { return std::span(buffer).subspan(frame::PORT_PREFIX_BYTES); }
};

void warn_oversized(const udp::endpoint& from, std::uint16_t ace_port);
void trace_udp_to_ws(std::size_t size, const udp::endpoint& from, std::uint16_t ace_port);
void warn_no_source(std::uint16_t port, std::size_t size);
void trace_ws_to_udp(std::size_t size, const udp::endpoint& to, std::uint16_t port);

}  // namespace detail

// Game client → bridge. Ends only with an error.
template <class Sink>
asio::awaitable<Result<void>> forward_udp_to_ws(Sink sink, SharedUdpSocket login, SharedUdpSocket world,
                                               ClientAddrCell cell, std::uint16_t ace_login_port,
                                               std::uint16_t ace_world_port) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;

  using Buffer = std::array<std::uint8_t, frame::PORT_PREFIX_BYTES + frame::MAX_PACKET_BYTES + 1>;
  auto buffers = std::make_unique<std::array<Buffer, 2>>();
  detail::Inlet inlets[2] = {{login, ace_login_port, "udp recv login", (*buffers)[0]},
                             {world, ace_world_port, "udp recv world", (*buffers)[1]}};
  Coin coin;

  for (;;) {
    // Either socket may go first; when both have data, neither starves.
    const int first = coin.flip() ? 0 : 1;
    detail::Inlet* inlet = nullptr;
    Receive got;
    for (int i : {first, 1 - first}) {
      got = try_receive(inlets[i].socket, inlets[i].payload_space());
      if (got.got) {
        inlet = &inlets[i];
        break;
      }
    }
    if (inlet == nullptr) {
      co_await wait_readable(login, world);
      if (detail::is_cancelled(state)) co_return std::unexpected(torn_down());
      continue;
    }
    if (got.error) co_return std::unexpected(tandrel::diag::os_error(got.error).context(inlet->recv_context));

    if (auto writer = cell.try_write()) {
      writer->store(got.from);
    } else {
      auto waited = co_await cell.write();
      if (!waited || detail::is_cancelled(state)) co_return std::unexpected(torn_down());
      waited->store(got.from);
    }

    if (got.size > frame::MAX_PACKET_BYTES) {
      detail::warn_oversized(got.from, inlet->ace_port);
      continue;
    }

    auto message = std::span(inlet->buffer).first(frame::PORT_PREFIX_BYTES + got.size);
    frame::stamp_port(message, inlet->ace_port);
    auto sent = co_await sink.send_binary(message);
    if (detail::is_cancelled(state)) co_return std::unexpected(torn_down());
    if (!sent) co_return std::unexpected(sent.error().to_error().context("ws send"));
    detail::trace_udp_to_ws(got.size, got.from, inlet->ace_port);
  }
}

// Bridge → game client. Ends successfully when the bridge closes.
template <class Stream>
asio::awaitable<Result<void>> forward_ws_to_udp(Stream stream, SharedUdpSocket login, SharedUdpSocket world,
                                               ClientAddrCell cell, std::uint16_t ace_login_port,
                                               std::uint16_t ace_world_port) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto state = co_await asio::this_coro::cancellation_state;
  using tandrel::ws::MessageKind;

  for (;;) {
    auto item = co_await stream.next();
    if (detail::is_cancelled(state)) co_return std::unexpected(torn_down());
    if (!item) co_return std::unexpected(item.error().to_error().context("ws read"));
    if (!item->has_value()) co_return Result<void>{};
    const tandrel::ws::Message& message = **item;

    switch (message.kind) {
      case MessageKind::binary:
        break;
      case MessageKind::close:
        WSSHIM_LOG(debug, LOG_TARGET, "ws closed by peer");
        co_return Result<void>{};
      case MessageKind::ping:
      case MessageKind::pong:
        continue;
      case MessageKind::text:
        co_return tandrel::diag::fail("non-binary ws frame is not part of the protocol");
    }

    auto decoded = frame::decode_frame(message.data);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()).context("decode ws frame"));
    const auto [port, payload] = *decoded;

    const SharedUdpSocket* socket = port == ace_login_port   ? &login
                                    : port == ace_world_port ? &world
                                                             : nullptr;
    if (socket == nullptr) {
      co_return tandrel::diag::fail(fmt::format("ws frame source port {} not on allowlist (login={}, world={})",
                                                port, ace_login_port, ace_world_port));
    }

    udp::endpoint to;
    {
      auto reader = cell.try_read();
      if (!reader) {
        auto waited = co_await cell.read();
        if (!waited || detail::is_cancelled(state)) co_return std::unexpected(torn_down());
        reader.emplace(std::move(*waited));
      }
      if (!reader->value()) {
        detail::warn_no_source(port, payload.size());
        continue;
      }
      to = *reader->value();
    }

    auto sent = co_await send_datagram(*socket, payload, to);
    if (sent.cancelled || detail::is_cancelled(state)) co_return std::unexpected(torn_down());
    if (sent.error) {
      co_return std::unexpected(
          tandrel::diag::os_error(sent.error).context(fmt::format("udp send_to {} via :{}", endpoint_text(to), port)));
    }
    if (sent.sent != payload.size()) {
      co_return tandrel::diag::fail(
          fmt::format("short udp write to {}: {}/{} bytes", endpoint_text(to), sent.sent, payload.size()));
    }
    detail::trace_ws_to_udp(sent.sent, to, port);
  }
}

}  // namespace tandrel_wsbridge::shim
