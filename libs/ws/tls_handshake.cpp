#include "ws/tls_handshake.hpp"

#include "diag/log.hpp"
#include "ws/awaited.hpp"
#include "ws/peer_wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <string_view>
#include <utility>

namespace tandrel::ws {

namespace {

namespace asio = boost::asio;
constexpr const char* LOG_TARGET = "tandrel_ws";

asio::awaitable<Result<void>> run_handshake(ByteStream& stream, std::string_view host) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (auto started = stream.start_tls(host); !started) co_return started;
  // Bounded by the opening deadline, and by OpenSSL's limits on what a
  // handshake message may hold.
  for (;;) {
    auto done = stream.tls_handshake();
    if (!done) {
      // The alert OpenSSL wrote when it gave up (unknown CA, bad
      // certificate, decode error), so that the bridge's side learns why;
      // one try without waiting: an alert is a few bytes.
      (void)stream.flush();
      co_return std::unexpected(std::move(done.error()));
    }
    if (cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    auto flushed = co_await flush_all(stream);
    if (!flushed && cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!flushed) co_return flushed;
    if (*done) break;
    auto more = co_await await_input(stream);
    if (!more && cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(Error::tls("handshake failed", "the peer closed the connection"));
  }
  WSSHIM_LOG(debug, LOG_TARGET, "tls handshake done with {}", host);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> secure(ByteStream& stream, const Request& request) {
  if (request.scheme != "wss") co_return Result<void>{};
  auto secured = co_await run_handshake(stream, request.host);
  if (!secured) WSSHIM_LOG(debug, LOG_TARGET, "tls handshake failed: {}", secured.error().text());
  co_return secured;
}

}  // namespace tandrel::ws
