#include "ws/stream_steps.hpp"

#include "diag/log.hpp"
#include "diag/os_errno.hpp"
#include "ws/dial.hpp"
#include "ws/peer_wait.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <system_error>
#include <utility>

namespace tandrel::ws {

namespace {

constexpr const char* LOG_TARGET = "tandrel_ws";

Error aborted() { return Error::io(std::make_error_code(std::errc::operation_canceled)); }

asio::awaitable<bool> stopped() {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  co_return cancel.cancelled() != asio::cancellation_type::none;
}

// The error of a read or write that neither took bytes nor would block.
Error failed(int error) { return Error::io(boost::system::error_code(error, boost::asio::error::get_system_category())); }

// Writes what the stream holds of its own (TLS records), waiting for room.
asio::awaitable<Result<void>> flush_all(ByteStream& stream) {
  for (;;) {
    auto done = stream.flush();
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return Result<void>{};
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto [ec] = co_await wait_writable(stream.socket());
    if (ec) co_return std::unexpected(Error::io(ec));
  }
}

// Waits for the peer's input and takes one read of it in: false at the end
// of the stream. It always waits first, so that a peer that never stops
// sending cannot keep the opening from its deadline.
asio::awaitable<Result<bool>> take_in(ByteStream& stream) {
  for (;;) {
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto [ec] = co_await wait_readable(stream.socket());
    if (ec) co_return std::unexpected(Error::io(ec));
    const StreamRead got = stream.take_in();
    if (got.n > 0) co_return true;
    if (got.n == 0) co_return false;
    if (!diag::would_block(got.error)) co_return std::unexpected(failed(got.error));
  }
}

}  // namespace

asio::awaitable<Result<ByteStream>> open_stream(asio::ip::tcp::socket socket, const Request& request) {
  ByteStream stream(std::move(socket));
  if (request.scheme != "wss") co_return stream;
  auto secured = co_await secure(stream, request.host);
  if (!secured) {
    WSSHIM_LOG(debug, LOG_TARGET, "tls handshake failed: {}", secured.error().text());
    co_return std::unexpected(std::move(secured.error()));
  }
  co_return stream;
}

asio::awaitable<Result<void>> secure(ByteStream& stream, std::string_view host) {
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
    if (co_await stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    auto flushed = co_await flush_all(stream);
    if (!flushed && co_await stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!flushed) co_return flushed;
    if (*done) break;
    auto more = co_await take_in(stream);
    if (!more && co_await stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(Error::tls("handshake failed", "the peer closed the connection"));
  }
  WSSHIM_LOG(debug, LOG_TARGET, "tls handshake done with {}", host);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto taken = stream.write(bytes);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    bytes = bytes.subspan(*taken);
    if (auto flushed = co_await flush_all(stream); !flushed) co_return flushed;
    if (*taken != 0) continue;
    if (stream.waits_for_input()) {
      // The rest of a message of the peer's first.
      auto more = co_await take_in(stream);
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) co_return std::unexpected(Error::tls("write failed", "the peer closed the connection"));
      continue;
    }
    auto [ec] = co_await wait_writable(stream.socket());
    if (ec) co_return std::unexpected(Error::io(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> read_some(ByteStream& stream, std::span<std::uint8_t> into) {
  for (;;) {
    if (co_await stopped()) co_return std::unexpected(aborted());
    StreamRead got = stream.read(into);
    // What the stream has to say in return (a TLS answer) goes out first.
    if (auto flushed = co_await flush_all(stream); !flushed) co_return std::unexpected(std::move(flushed.error()));
    if (got.n >= 0) co_return static_cast<std::size_t>(got.n);
    if (got.failure) co_return std::unexpected(std::move(*got.failure));
    if (!diag::would_block(got.error)) co_return std::unexpected(failed(got.error));
    // Nothing for the caller yet: wait, even when more may be there, so
    // that records that carry nothing cannot hold off the deadline.
    auto [ec] = co_await wait_readable(stream.socket());
    if (ec) co_return std::unexpected(Error::io(ec));
  }
}

}  // namespace tandrel::ws
