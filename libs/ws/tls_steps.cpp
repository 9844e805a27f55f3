/*
 * Runs a TLS session over a TCP socket: the session only turns plaintext into ciphertext and back,
 * while two small helpers carry the ciphertext between it and the socket. The handshake and the
 * reads follow one cycle: ask the session, write out what it produced, and wait on the socket only
 * if it still needs input. Writing comes before waiting because the peer may itself be waiting for
 * those bytes. Failures travel back as Result values.
 */
#include "ws/tls_steps.hpp"

#include "diag/log.hpp"
#include "ws/dial.hpp"
#include "ws/opening.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

namespace tandrel::ws {

namespace {

using asio::ip::tcp;
// Socket errors come back as a value beside the byte count instead of being thrown, so each caller
// can turn them into a Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG_TARGET = "tandrel_ws";

// Writes what the session has to send.
asio::awaitable<Result<void>> flush(tcp::socket& socket, TlsSession& tls) {
  while (!tls.output().empty()) {
    const auto out = tls.output();
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out.data(), out.size()), use_tuple);
    if (ec) co_return std::unexpected(Error::io(ec));
    // Consumed only after the write has finished, since the socket reads straight from the
    // session's output until then.
    tls.consume_output(n);
  }
  co_return Result<void>{};
}

// One read of ciphertext into the session: false at the end of the stream.
asio::awaitable<Result<bool>> take_in(tcp::socket& socket, TlsSession& tls) {
  std::array<std::uint8_t, READ_CHUNK> buffer;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
  // The end of the stream is kept apart from errors because its meaning depends on the caller: it
  // fails a handshake but ends a read normally.
  if (ec == asio::error::eof) co_return false;
  if (ec) co_return std::unexpected(Error::io(ec));
  tls.put_input(std::span(buffer).first(n));
  co_return n != 0;
}

}  // namespace

asio::awaitable<Result<TlsSession>> secure(tcp::socket& socket, std::string_view host) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // Asked before a failed step's own error is passed on, so that a cancelled wait is reported as a
  // cancellation and not as the socket error it caused.
  const auto stopped = [&] { return cancel.cancelled() != asio::cancellation_type::none; };
  auto session = TlsSession::client(host);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Bounded by the opening deadline, and by OpenSSL's limits on what a
  // handshake message may hold.
  for (;;) {
    auto done = session->handshake();
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    auto flushed = co_await flush(socket, *session);
    if (!flushed && stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    // Tested only after the flush: the step that completes the handshake can leave a last message,
    // which the peer needs to complete its own side.
    if (*done) break;
    auto more = co_await take_in(socket, *session);
    if (!more && stopped()) co_return std::unexpected(cancelled_error(Awaited::tls_handshake));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(Error::tls("handshake failed", "the peer closed the connection"));
  }
  WSSHIM_LOG(debug, LOG_TARGET, "tls handshake done with {}", host);
  co_return std::move(*session);
}

asio::awaitable<Result<void>> write_all_secure(tcp::socket& socket, TlsSession& tls,
                                               std::span<const std::uint8_t> plain) {
  if (auto written = tls.write(plain); !written) co_return written;
  co_return co_await flush(socket, tls);
}

asio::awaitable<Result<std::size_t>> read_some_secure(tcp::socket& socket, TlsSession& tls,
                                                      std::span<std::uint8_t> into) {
  for (;;) {
    auto got = tls.read(into);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return std::size_t{0};  // close_notify
    // What the session has to say in return goes out first.
    if (auto flushed = co_await flush(socket, tls); !flushed) co_return std::unexpected(std::move(flushed.error()));
    // Zero from the session means it needs more ciphertext, so the loop goes on; returned from
    // here, zero would tell the caller that the data has ended.
    if (**got != 0) co_return **got;
    auto more = co_await take_in(socket, tls);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::size_t{0};
  }
}

}  // namespace tandrel::ws
