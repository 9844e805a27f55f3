#include "ws/stream_steps.hpp"

#include "diag/log.hpp"
#include "ws/dial.hpp"
#include "ws/opening.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <system_error>
#include <utility>

namespace tandrel::ws {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG_TARGET = "tandrel_ws";

Error aborted() { return Error::io(std::make_error_code(std::errc::operation_canceled)); }

asio::awaitable<bool> stopped() {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  co_return cancel.cancelled() != asio::cancellation_type::none;
}

// Writes what the session has to send.
asio::awaitable<Result<void>> flush(tcp::socket& socket, TlsSession& tls) {
  while (!tls.output().empty()) {
    const auto out = tls.output();
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out.data(), out.size()), use_tuple);
    if (ec) co_return std::unexpected(Error::io(ec));
    tls.consume_output(n);
  }
  co_return Result<void>{};
}

// One read of ciphertext into the session: false at the end of the stream.
asio::awaitable<Result<bool>> take_in(tcp::socket& socket, TlsSession& tls) {
  std::array<std::uint8_t, READ_CHUNK> buffer;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
  if (ec == asio::error::eof) co_return false;
  if (ec) co_return std::unexpected(Error::io(ec));
  tls.put_input(std::span(buffer).first(n));
  co_return n != 0;
}

// The alert OpenSSL wrote when it gave up on the handshake (unknown CA,
// bad certificate, decode error), so that the bridge's side learns why; one
// try without waiting: an alert is a few bytes, and a peer that takes none
// is failing anyway.
void send_alert(tcp::socket& socket, const TlsSession& tls) {
  const auto out = tls.output();
  if (!out.empty()) (void)::send(socket.native_handle(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

asio::awaitable<Result<void>> secure(ByteStream& stream, std::string_view host) {
  auto session = TlsSession::client(host);
  if (!session) co_return std::unexpected(std::move(session.error()));
  tcp::socket& socket = stream.socket();
  // Bounded by the opening deadline, and by OpenSSL's limits on what a
  // handshake message may hold.
  for (;;) {
    auto done = session->handshake();
    if (!done) {
      send_alert(socket, *session);
      co_return std::unexpected(std::move(done.error()));
    }
    if (co_await stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    auto flushed = co_await flush(socket, *session);
    if (!flushed && co_await stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    if (*done) break;
    auto more = co_await take_in(socket, *session);
    if (!more && co_await stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(Error::tls("handshake failed", "the peer closed the connection"));
  }
  WSSHIM_LOG(debug, LOG_TARGET, "tls handshake done with {}", host);
  stream.secure_with(std::move(*session));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes) {
  TlsSession* tls = stream.tls();
  if (tls == nullptr) {
    auto [ec, written] =
        co_await asio::async_write(stream.socket(), asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) co_return std::unexpected(Error::io(ec));
    co_return Result<void>{};
  }
  while (!bytes.empty()) {
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto taken = tls->write(bytes);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    bytes = bytes.subspan(*taken);
    if (auto flushed = co_await flush(stream.socket(), *tls); !flushed) co_return flushed;
    // The session waits for the rest of a message of the peer's first.
    if (*taken == 0) {
      auto more = co_await take_in(stream.socket(), *tls);
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) co_return std::unexpected(Error::tls("write failed", "the peer closed the connection"));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> read_some(ByteStream& stream, std::span<std::uint8_t> into) {
  TlsSession* tls = stream.tls();
  if (tls == nullptr) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(Error::io(ec));
    co_return n;
  }
  for (;;) {
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto got = tls->read(into);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::size_t{0};  // close_notify
    // What the session has to say in return goes out first.
    if (auto flushed = co_await flush(stream.socket(), *tls); !flushed)
      co_return std::unexpected(std::move(flushed.error()));
    if (**got != 0) co_return **got;
    auto more = co_await take_in(stream.socket(), *tls);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::size_t{0};
  }
}

}  // namespace tandrel::ws
