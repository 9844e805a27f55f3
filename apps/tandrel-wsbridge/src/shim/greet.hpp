#pragma once
// The greeting that opens every bridge connection: send our ClientHello,
// take the first message back as the bridge's ServerHello, go on only when
// the bridge accepts.

#include "diag/error.hpp"
#include "shim/config.hpp"
#include "ws/protocol.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel::ws {
class Connection;
}

namespace tandrel_wsbridge::shim {

// The longest the opening of a bridge connection may take: from the start
// of dialling (the host-name lookup included) until the bridge's
// ServerHello has been accepted. The relay holds the opening to it by
// cancelling the step that is waiting.
inline constexpr std::chrono::seconds OPENING_DEADLINE{20};

// The cause for a step that the opening deadline stopped: "{what} within 20 s".
std::string past_deadline(std::string_view what);

namespace detail {
// The ClientHello for `config` as JSON text; fails with "serialize client
// hello" over the writer's error.
tandrel::diag::Result<std::string> client_hello_text(const Config& config);
// Judges the first message from the bridge; logs an acceptance.
tandrel::diag::Result<void> accept_reply(const tandrel::ws::Message& reply, const Config& config);
}  // namespace detail

// `Conn` offers what tandrel::ws::Connection does:
// send(MessageKind, std::span<const std::uint8_t>) -> awaitable<ws::Result<void>>
// and next() -> awaitable<ws::Item>. It is ours alone during the call.
// Cancelling the call means that the opening deadline has passed: the
// waiting step then fails with past_deadline() as its cause.
template <class Conn>
boost::asio::awaitable<tandrel::diag::Result<void>> perform_handshake(Conn& conn, const Config& config) {
  const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
  const auto failure = [&](const tandrel::ws::Error& error, std::string_view late) {
    if (cancel.cancelled() != boost::asio::cancellation_type::none)
      return tandrel::diag::Error(past_deadline(late));
    return error.to_error();
  };

  auto text = detail::client_hello_text(config);
  if (!text) co_return std::unexpected(std::move(text).error());

  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto sent = co_await conn.send(tandrel::ws::MessageKind::text, bytes);
  if (!sent) co_return std::unexpected(failure(sent.error(), "handshake not sent").context("send handshake"));

  // Whatever arrives first is the reply: nothing is skipped.
  auto item = co_await conn.next();
  if (!item)
    co_return std::unexpected(
        failure(item.error(), "no handshake reply from the bridge").context("read handshake reply"));
  if (!*item) co_return tandrel::diag::fail("ws closed before handshake reply");
  co_return detail::accept_reply(**item, config);
}

extern template boost::asio::awaitable<tandrel::diag::Result<void>> perform_handshake<tandrel::ws::Connection>(
    tandrel::ws::Connection& conn, const Config& config);

}  // namespace tandrel_wsbridge::shim
