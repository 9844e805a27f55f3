/*
 * Carries out the opening exchange on a stream: sends the request, collects the reply's head and
 * has it checked against the key that was sent. The first failure ends the exchange and becomes
 * its result. What was read past the head is handed on with it, since those bytes have already
 * left the stream.
 */
#include "ws/opening_io.hpp"

#include "diag/log.hpp"
#include "ws/awaited.hpp"
#include "ws/opening.hpp"
#include "ws/peer_wait.hpp"
#include "ws/reply_head.hpp"

#include <boost/asio/this_coro.hpp>

#include <span>
#include <string>
#include <utility>

namespace tandrel::ws {

namespace {

namespace asio = boost::asio;
constexpr const char* LOG_TARGET = "tandrel_ws";

}  // namespace

asio::awaitable<Result<Opened>> open_websocket(ByteStream& stream, const Request& request) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // Cancelled, the step returns at once; the socket is the caller's to close.
  if (cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::opening_reply));
  const std::string text = format_request(request);
  const auto request_bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = co_await write_all(stream, request_bytes);
  // The state follows later cancellations, so it is asked again here: a write cut short by one is
  // reported as the opening's cancellation, not with the write's own error.
  if (!written && cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::opening_reply));
  if (!written) co_return std::unexpected(std::move(written.error()));
  WSSHIM_LOG(trace, LOG_TARGET, "opening request {} bytes", text.size());

  // One guard counts across the reads of this reply; the lambda below refers to it, so it must
  // outlive the await.
  FloodGuard guard;
  const HeadRules rules{
      .awaited = Awaited::opening_reply,
      .allow_http10 = false,
      .on_read = [&guard](std::size_t bytes) { return guard.on_read(bytes); },
      .ended = [] { return Error::protocol(ProtocolError::opening_incomplete); },
      .unparsable = [](const Error& error) { return error; },
  };
  auto got = co_await read_reply_head(stream, rules);
  if (!got) co_return std::unexpected(std::move(got.error()));
  WSSHIM_LOG(debug, LOG_TARGET, "opening reply {} bytes, status {}", got->head.length, got->head.status);
  if (auto checked = check_reply(got->head, request.key); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return Opened{std::move(got->head), std::move(got->leftover)};
}

}  // namespace tandrel::ws
