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
#include "shim/turn_budget.hpp"
#include "shim/udp_io.hpp"
#include "shim/warn_limit.hpp"
#include "ws/connection.hpp"
#include "ws/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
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

// How often the udp→ws half asks a socket that had nothing, while the
// other keeps delivering.
inline constexpr unsigned QUIET_RETRY = 8;

// One socket's share of the udp→ws half.
struct Inlet {
  const SharedUdpSocket& socket;
  std::uint16_t ace_port;
  const char* recv_context;
  // The port prefix, then room for one byte more than the largest
  // datagram, so that a longer one shows as such instead of being cut.
  std::array<std::uint8_t, frame::PORT_PREFIX_BYTES + frame::MAX_PACKET_BYTES + 1>& buffer;
  // Had nothing when last asked.
  bool quiet = false;

  std::span<std::uint8_t> payload_space() { return std::span(buffer).subspan(frame::PORT_PREFIX_BYTES); }
};

// A sink or a stream may also offer its operation as a plain call for when
// it needs no waiting (the WebSocket sides do): the halves try that first
// and enter a coroutine only to wait. That spares a coroutine frame per
// datagram on the common path.
template <class Sink>
concept SendsWithoutWaiting = requires(Sink& sink, std::span<const std::uint8_t> message) {
  { sink.try_send_binary(message) } -> std::same_as<std::optional<tandrel::ws::Result<void>>>;
  sink.finish_send();
};
template <class Stream>
concept ReadsWithoutWaiting = requires(Stream& stream) {
  { stream.try_next() } -> std::same_as<std::optional<tandrel::ws::Item>>;
};

template <class Stream>
std::optional<tandrel::ws::Item> next_now(Stream& stream) {
  if constexpr (ReadsWithoutWaiting<Stream>) return stream.try_next();
  return std::nullopt;
}

// The per-datagram trace lines are tested here, inline, so that the hot
// loop makes no call for them when they are off.
inline bool tracing() { return tandrel::diag::log::enabled(tandrel::diag::log::Level::trace); }

// Warnings that a peer's input triggers go through a limiter of their kind,
// named for the line that counts what it held back at the end.
extern const char* const OVERSIZED_WARNINGS;
extern const char* const UNANSWERABLE_WARNINGS;
extern const char* const NO_SOURCE_WARNINGS;
void warn_oversized(WarnLimiter& limiter, const udp::endpoint& from, std::uint16_t ace_port);
void warn_unanswerable(WarnLimiter& limiter, const udp::endpoint& from, std::uint16_t ace_port);
void trace_udp_to_ws(std::size_t size, const udp::endpoint& from, std::uint16_t ace_port);
void warn_no_source(WarnLimiter& limiter, std::uint16_t port, std::size_t size);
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
  auto either = EitherReadable::make(login, world);
  Coin coin;
  TurnBudget budget;
  WarnLimiter oversized_warnings(detail::OVERSIZED_WARNINGS);
  WarnLimiter unanswerable_warnings(detail::UNANSWERABLE_WARNINGS);

  for (unsigned pass = 1;; ++pass) {
    if (budget.spend()) {
      co_await yield_turn();
      if (detail::is_cancelled(state)) co_return std::unexpected(torn_down());
    }
    // Either socket may go first; when both have data, neither starves. A
    // socket found empty is not asked again until the next wait, which
    // watches both, or every QUIET_RETRY passes, so that a stream on one
    // socket does not cost a failed receive on the other each time.
    const int first = coin.flip() ? 0 : 1;
    const bool ask_quiet = pass % detail::QUIET_RETRY == 0;
    detail::Inlet* inlet = nullptr;
    Receive got;
    for (int i : {first, 1 - first}) {
      if (inlets[i].quiet && !ask_quiet) continue;
      got = try_receive(inlets[i].socket, inlets[i].payload_space());
      if (got.got) {
        inlet = &inlets[i];
        break;
      }
      inlets[i].quiet = true;
    }
    if (inlet == nullptr) {
      if (either) {
        co_await either->async_wait(asio::as_tuple(asio::use_awaitable));
      } else {
        co_await wait_readable(login, world);
      }
      if (detail::is_cancelled(state)) co_return std::unexpected(torn_down());
      inlets[0].quiet = inlets[1].quiet = false;
      budget.refill();
      continue;
    }
    if (got.error) co_return std::unexpected(tandrel::diag::os_error(got.error).context(inlet->recv_context));

    // Nothing can be sent back to port 0, and recording it would make the
    // next frame's send_to fail and end the relay: any local process could
    // cut the player off with one forged datagram.
    if (got.from.port() == 0) {
      detail::warn_unanswerable(unanswerable_warnings, got.from, inlet->ace_port);
      continue;
    }

    if (auto writer = cell.try_write()) {
      writer->store(got.from);
    } else {
      auto waited = co_await cell.write();
      if (!waited || detail::is_cancelled(state)) co_return std::unexpected(torn_down());
      waited->store(got.from);
    }

    if (got.size > frame::MAX_PACKET_BYTES) {
      detail::warn_oversized(oversized_warnings, got.from, inlet->ace_port);
      continue;
    }

    auto message = std::span(inlet->buffer).first(frame::PORT_PREFIX_BYTES + got.size);
    frame::stamp_port(message, inlet->ace_port);
    tandrel::ws::Result<void> sent;
    if constexpr (detail::SendsWithoutWaiting<Sink>) {
      auto now = sink.try_send_binary(message);
      if (now) {
        sent = std::move(*now);
      } else {
        sent = co_await sink.finish_send();
        budget.refill();
      }
    } else {
      sent = co_await sink.send_binary(message);
    }
    if (detail::is_cancelled(state)) co_return std::unexpected(torn_down());
    if (!sent) co_return std::unexpected(sent.error().to_error().context("ws send"));
    if (detail::tracing()) detail::trace_udp_to_ws(got.size, got.from, inlet->ace_port);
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
  TurnBudget budget;
  WarnLimiter no_source_warnings(detail::NO_SOURCE_WARNINGS);

  for (;;) {
    if (budget.spend()) {
      co_await yield_turn();
      if (detail::is_cancelled(state)) co_return std::unexpected(torn_down());
    }
    std::optional<tandrel::ws::Item> ready = detail::next_now(stream);
    // Not a conditional expression: g++ 12 frees the result of a co_await
    // inside one twice.
    if (!ready) {
      ready = co_await stream.next();
      budget.refill();
    }
    tandrel::ws::Item& item = *ready;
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

    auto decoded = frame::decode_frame(message.data, message.data.size() + message.dropped);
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
        detail::warn_no_source(no_source_warnings, port, payload.size());
        continue;
      }
      to = *reader->value();
    }

    auto sent = try_send(*socket, payload, to);
    if (!sent) {
      sent = co_await send_when_writable(*socket, payload, to);
      budget.refill();
    }
    if (sent->cancelled || detail::is_cancelled(state)) co_return std::unexpected(torn_down());
    if (sent->error) {
      co_return std::unexpected(
          tandrel::diag::os_error(sent->error).context(fmt::format("udp send_to {} via :{}", endpoint_text(to), port)));
    }
    if (sent->sent != payload.size()) {
      co_return tandrel::diag::fail(
          fmt::format("short udp write to {}: {}/{} bytes", endpoint_text(to), sent->sent, payload.size()));
    }
    if (detail::tracing()) detail::trace_ws_to_udp(sent->sent, to, port);
  }
}

}  // namespace tandrel_wsbridge::shim
