/*
 * Turns the stream's non-blocking reads, writes and flushes into coroutines that wait for the
 * socket when the stream can go no further. The opening's loops share one pattern: look for
 * cancellation, try the stream, send what it holds of its own, then wait for what it lacks.
 * Waiting for input on behalf of a refused write is separate: it does one wait and tells its
 * caller what happened, leaving the retry to it.
 */
#include "ws/peer_wait.hpp"

#include "diag/os_errno.hpp"
#include "ws/awaited.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace tandrel::ws {

using asio::ip::tcp;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

// The error of a read or write that neither took bytes nor would block.
Error failed(int error) { return Error::io(boost::system::error_code(error, asio::error::get_system_category())); }

// Asks for the state afresh at each call; an awaited coroutine shares its caller's, so a
// cancellation of the opening shows here.
asio::awaitable<bool> stopped() { co_return cancelled(co_await asio::this_coro::cancellation_state); }

}  // namespace

asio::awaitable<std::pair<bool, boost::system::error_code>> wait_readable_or_writable(ByteStream& stream) {
  tcp::socket& socket = stream.socket();
  auto [order, read_ec, write_ec] =
      co_await make_parallel_group(socket.async_wait(tcp::socket::wait_read, asio::deferred),
                                   socket.async_wait(tcp::socket::wait_write, asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  // order lists the operations as they finished: 0 is the read wait, 1 the write wait. Only the
  // winner's error counts, as the group cancels the loser.
  const bool writable = order[0] == 1;
  co_return std::pair{writable, writable ? write_ec : read_ec};
}

Error input_never_came(std::chrono::seconds waited) {
  return Error::tls("the bridge left a TLS message unfinished",
                    fmt::format("nothing more of it came within {} s", waited.count()));
}

asio::awaitable<Result<InputWait>> wait_for_input(ByteStream& stream) {
  const auto deadline = stream.input_deadline();
  // A deadline already past fails before any wait. This is also where a caller ends up that was
  // told expired, looked again and came back with the same deadline.
  if (asio::steady_timer::clock_type::now() >= deadline)
    co_return std::unexpected(input_never_came(INPUT_WAIT_LIMIT));
  if (stream.read_wait(false) == ByteStream::ReadWait::room) {
    // The stream reads nothing until its own output drains.
    auto [ec] = co_await wait_writable(stream);
    if (ec) co_return std::unexpected(Error::io(ec));
    co_return InputWait::room;
  }
  // A reader is already waiting on the stream's input, so this side sleeps on the stream's timer
  // rather than on the socket.
  if (stream.reader_waiting()) {
    // Cancelled: woken (or torn down, which the caller checks). Expired in
    // the same moment as news came: the caller looks again before it gives up.
    asio::steady_timer& woken = stream.input_arrived();
    // Setting the expiry cancels a wait already pending on this timer, so only one writer at a
    // time may sleep here.
    woken.expires_at(deadline);
    auto [ec] = co_await woken.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? InputWait::taken : InputWait::expired;
  }
  tcp::socket& socket = stream.socket();
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto [order, read_ec, timer_ec] =
      co_await make_parallel_group(socket.async_wait(tcp::socket::wait_read, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  // Index 1 is the timer; its win is an outcome for the caller, not an error.
  if (order[0] == 1) co_return InputWait::expired;
  if (read_ec) co_return std::unexpected(Error::io(read_ec));
  co_return InputWait::readable;
}

asio::awaitable<Result<void>> flush_all(ByteStream& stream) {
  for (;;) {
    auto done = stream.flush();
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return Result<void>{};
    // Looked at only after a flush that left something, so one that completes at once succeeds
    // even when cancelled.
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto [ec] = co_await wait_writable(stream);
    if (ec) co_return std::unexpected(Error::io(ec));
  }
}

asio::awaitable<Result<bool>> await_input(ByteStream& stream) {
  for (;;) {
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto [ec] = co_await wait_readable(stream);
    if (ec) co_return std::unexpected(Error::io(ec));
    const StreamRead got = stream.take_in();
    if (got.n > 0) co_return true;
    if (got.n == 0) co_return false;
    // Would-block means the readiness was spurious or already used up: wait again. Any other
    // negative result is final.
    if (!diag::would_block(got.error)) co_return std::unexpected(failed(got.error));
  }
}

// Each pass offers the rest: of 10 bytes with 4 taken, the next pass offers 6. Empty input
// succeeds without touching the stream.
asio::awaitable<Result<void>> write_all(ByteStream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (co_await stopped()) co_return std::unexpected(aborted());
    auto taken = stream.write(bytes);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    bytes = bytes.subspan(*taken);
    // Flushed even when nothing was taken: the peer may need these bytes before it sends what the
    // write is waiting for.
    if (auto flushed = co_await flush_all(stream); !flushed) co_return flushed;
    if (*taken != 0) continue;
    if (stream.waits_for_input()) {
      // The rest of a message of the peer's first.
      auto more = co_await await_input(stream);
      if (!more) co_return std::unexpected(std::move(more.error()));
      // An end of stream is an error here, unlike in read_some, because the write can no longer
      // get the input it needs.
      if (!*more) co_return std::unexpected(Error::tls("write failed", "the peer closed the connection"));
      continue;
    }
    auto [ec] = co_await wait_writable(stream);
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
    // Zero, the end of the stream, goes back as a success like any count. A failed flush above
    // takes precedence over it.
    if (got.n >= 0) co_return static_cast<std::size_t>(got.n);
    // The stream's own account of a failure comes before the bare error number, which is consulted
    // only without one.
    if (got.failure) co_return std::unexpected(std::move(*got.failure));
    if (!diag::would_block(got.error)) co_return std::unexpected(failed(got.error));
    // Nothing for the caller yet: wait, even when more may be there, so
    // that records that carry nothing cannot hold off the deadline.
    auto [ec] = co_await wait_readable(stream);
    if (ec) co_return std::unexpected(Error::io(ec));
  }
}

}  // namespace tandrel::ws
