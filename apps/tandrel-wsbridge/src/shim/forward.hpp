#pragma once
// The two halves of the relay. Each is written against what it uses of the
// connection: a sink that sends binary messages (written together when
// several are ready at once, never held back to wait for more), and a
// stream of incoming items. The halves read as their steps; what keeps each
// step cheap and the two halves fair lives in the step helpers
// (udp_steps.hpp, ws_steps.hpp, cell_steps.hpp).

#include "diag/error.hpp"
#include "diag/log.hpp"
#include "frame.hpp"
#include "shim/cell_steps.hpp"
#include "shim/handles.hpp"
#include "shim/log_target.hpp"
#include "shim/turn_budget.hpp"
#include "shim/udp_steps.hpp"
#include "shim/warn_limit.hpp"
#include "shim/ws_steps.hpp"
#include "ws/connection.hpp"
#include "ws/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel_wsbridge::shim {

using tandrel::diag::Error;
using tandrel::diag::Result;

// What ends a half that its driver has torn down; nobody sees it.
Error torn_down();

namespace detail {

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

// The ws→udp half's own refusals and its failed send.
Error not_on_allowlist(std::uint16_t port, std::uint16_t ace_login_port, std::uint16_t ace_world_port);
Error udp_send_failed(const boost::system::error_code& error, const udp::endpoint& to, std::uint16_t port);
Error short_write(const udp::endpoint& to, std::size_t sent, std::size_t size);

}  // namespace detail

// Game client → bridge. Ends only with an error.
template <class Sink>
asio::awaitable<Result<void>> forward_udp_to_ws(Sink sink, SharedUdpSocket login, SharedUdpSocket world,
                                               ClientAddrCell cell, std::uint16_t ace_login_port,
                                               std::uint16_t ace_world_port) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Turn turn(co_await asio::this_coro::cancellation_state);
  UdpInlets inlets(turn, {login, ace_login_port, "udp recv login"}, {world, ace_world_port, "udp recv world"});
  CellSteps source(turn, cell);
  WsSends<Sink> sends(turn, sink);
  WarnLimiter oversized_warnings(detail::OVERSIZED_WARNINGS);
  WarnLimiter unanswerable_warnings(detail::UNANSWERABLE_WARNINGS);

  for (;;) {
    const Datagram* got = inlets.take_ready();
    if (!got) {
      // Nothing more is ready now: what was queued leaves before the wait.
      std::optional<tandrel::ws::Result<void>> flushed = sends.flush_ready();
      if (!flushed) flushed = co_await sends.wait_and_flush();
      if (turn.torn_down()) co_return std::unexpected(torn_down());
      if (!*flushed) co_return std::unexpected(flushed->error().to_error().context("ws send"));
      got = co_await inlets.wait_and_take();
    }
    if (turn.torn_down()) co_return std::unexpected(torn_down());
    if (got->error) co_return std::unexpected(tandrel::diag::os_error(got->error).context(got->recv_context));

    // Nothing can be sent back to port 0, and recording it would make the
    // next relay frame's send_to fail and end the relay: any local process could
    // cut the player off with one forged datagram.
    if (got->from.port() == 0) {
      detail::warn_unanswerable(unanswerable_warnings, got->from, got->ace_port);
      continue;
    }

    if (!source.store_ready(got->from)) co_await source.wait_and_store(got->from);
    if (turn.torn_down()) co_return std::unexpected(torn_down());

    if (got->size > frame::MAX_PACKET_BYTES) {
      detail::warn_oversized(oversized_warnings, got->from, got->ace_port);
      continue;
    }

    frame::stamp_port(got->frame, got->ace_port);
    std::optional<tandrel::ws::Result<void>> sent = sends.send_ready(got->frame);
    if (!sent) sent = co_await sends.wait_and_send(got->frame);
    if (turn.torn_down()) co_return std::unexpected(torn_down());
    if (!*sent) co_return std::unexpected(sent->error().to_error().context("ws send"));
    if (detail::tracing()) detail::trace_udp_to_ws(got->size, got->from, got->ace_port);
  }
}

// Bridge → game client. Ends successfully when the bridge closes.
template <class Stream>
asio::awaitable<Result<void>> forward_ws_to_udp(Stream stream, SharedUdpSocket login, SharedUdpSocket world,
                                               ClientAddrCell cell, std::uint16_t ace_login_port,
                                               std::uint16_t ace_world_port) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Turn turn(co_await asio::this_coro::cancellation_state);
  WsReads<Stream> reads(turn, stream);
  CellSteps client(turn, cell);
  UdpSends sends(turn);
  WarnLimiter no_source_warnings(detail::NO_SOURCE_WARNINGS);
  using tandrel::ws::MessageKind;

  for (;;) {
    std::optional<tandrel::ws::Item> ready = reads.take_ready();
    if (!ready) ready = co_await reads.wait_and_take();
    if (turn.torn_down()) co_return std::unexpected(torn_down());
    tandrel::ws::Item& item = *ready;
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

    const SharedUdpSocket* socket = port == ace_login_port ? &login : port == ace_world_port ? &world : nullptr;
    if (!socket) co_return std::unexpected(detail::not_on_allowlist(port, ace_login_port, ace_world_port));

    ClientAddrCell::Value to;
    if (!client.load_ready(to)) co_await client.wait_and_load(to);
    if (turn.torn_down()) co_return std::unexpected(torn_down());
    if (!to) {
      detail::warn_no_source(no_source_warnings, port, payload.size());
      continue;
    }

    std::optional<Send> sent = sends.send_ready(*socket, payload, *to);
    if (!sent) sent = co_await sends.wait_and_send(*socket, payload, *to);
    if (turn.torn_down()) co_return std::unexpected(torn_down());
    if (sent->error) co_return std::unexpected(detail::udp_send_failed(sent->error, *to, port));
    if (sent->sent != payload.size()) co_return std::unexpected(detail::short_write(*to, sent->sent, payload.size()));
    if (detail::tracing()) detail::trace_ws_to_udp(sent->sent, *to, port);
  }
}

}  // namespace tandrel_wsbridge::shim
