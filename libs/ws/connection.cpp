#include "ws/connection.hpp"

#include "diag/log.hpp"
#include "ws/dial.hpp"
#include "ws/opening.hpp"
#if WSSHIM_TLS
#include "ws/tls.hpp"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <optional>
#include <tuple>
#include <utility>

namespace tandrel::ws {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG_TARGET = "tandrel_ws";

// Bytes the receiving side reads in a row without waiting before it gives
// the rest of the program a turn. Counted in bytes, not messages, because a
// message that never ends (endless empty fragments) or a run of large
// frames delivers nothing for a long time; as many reads as the relay's
// turn takes datagrams, so a datagram flood yields no more often than it
// did.
constexpr std::size_t TURN_READ_BYTES = 32 * READ_CHUNK;

}  // namespace

// Both sides run on one single-threaded executor, so each step between two
// suspensions owns the socket and the Protocol alone. Every socket write is
// a non-blocking write_some of the front of the Protocol's output buffer,
// consumed at once; waiting happens only on readiness (async_wait), which
// holds no buffer. So bytes never interleave, and a cancelled wait loses
// nothing: what was not written stays queued for the next writer.
//
// What waits for the socket is the message being sent and one automatic
// reply. A pong stays in the Protocol's reply slot until the output is
// empty (or rides behind a message being sent), and while the socket has
// taken none of it a newer pong replaces it; so a peer that pings without
// reading costs one pong, and the receiving side, waiting, watches for room
// as well as for bytes, to write that pong without needing another frame.
struct Connection::Shared {
  Shared(tcp::socket connected, std::span<const std::uint8_t> leftover)
      : socket(std::move(connected)), protocol(leftover) {}

  tcp::socket socket;
#if WSSHIM_TLS
  std::optional<TlsSession> tls;  // wss://: every byte goes through it
#endif
  Protocol protocol;
  bool closed_normally = false;   // the stream ended after the peer's close frame
  bool receive_ended = false;     // the receiving side has handed out its end or its error
  bool read_drained = false;      // the last read found the socket empty, or emptied it
  bool write_blocked = false;     // the last write found the socket full
  std::size_t turn_read = 0;      // bytes read since the receiving side last waited or yielded
};

namespace {

using Shared = Connection::Shared;

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

Error aborted() { return Error::io(std::make_error_code(std::errc::operation_canceled)); }

bool is_aborted(const Error& error) {
  return error.kind() == Kind::io && error.io_code() == std::errc::operation_canceled;
}

// Reads and writes on the connected socket are plain system calls: they run
// for every message, and Asio's synchronous calls add error-code
// bookkeeping to each.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
boost::system::error_code system_error(int error) { return {error, asio::error::get_system_category()}; }

// One send of the front of `out`: the bytes taken, 0 when the socket is
// full, or the error.
Result<std::size_t> send_some(Shared& s, std::span<const std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::send(s.socket.native_handle(), out.data(), out.size(), MSG_NOSIGNAL);
    const int error = n < 0 ? errno : 0;
    if (n < 0 && would_block(error)) return std::size_t{0};
    if (n < 0 && error == EINTR) continue;
    if (n < 0) return std::unexpected(Error::io(system_error(error)));
    if (n == 0)
      return std::unexpected(
          Error::io(std::make_error_code(std::errc::connection_reset), "Connection reset while sending"));
    return static_cast<std::size_t>(n);
  }
}

#if WSSHIM_TLS
// The message layer's output is encrypted only once the session's own
// output has gone out, so that what waits for the socket stays one batch of
// records, and a pong that has not reached the session can still be
// replaced by a newer one while the socket is full.
Result<bool> write_secure_now(Shared& s) {
  for (;;) {
    const auto cipher = s.tls->output();
    if (cipher.empty()) {
      const auto plain = s.protocol.output();
      if (plain.empty()) {
        s.write_blocked = false;
        return true;
      }
      if (auto sealed = s.tls->write(plain); !sealed) return std::unexpected(std::move(sealed.error()));
      s.protocol.consume_output(plain.size());
      continue;
    }
    auto sent = send_some(s, cipher);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent == 0) {
      s.write_blocked = true;
      return false;
    }
    s.tls->consume_output(*sent);
  }
}
#endif

// Writes as much of the output as the socket takes now, never waiting.
// Returns whether everything went out.
Result<bool> write_now(Shared& s) {
#if WSSHIM_TLS
  if (s.tls) return write_secure_now(s);
#endif
  for (;;) {
    const auto out = s.protocol.output();
    if (out.empty()) {
      s.write_blocked = false;
      return true;
    }
    auto sent = send_some(s, out);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent == 0) {
      s.write_blocked = true;
      return false;
    }
    s.protocol.consume_output(*sent);
  }
}

// Something waits for the socket that the receiving side writes: a pong,
// or what the TLS session has to say.
bool output_due(const Shared& s) {
#if WSSHIM_TLS
  if (s.tls && !s.tls->output().empty()) return true;
#endif
  return s.protocol.reply_due();
}

// One read from the connection into `into`, never waiting.
struct Read {
  ssize_t n = 0;         // bytes read; 0 at the end of the stream, -1 on an error
  int error = 0;         // errno when n is -1
  bool drained = false;  // nothing more is there now
  std::optional<Error> failure;  // the TLS session's own error
};

Read read_now(Shared& s, std::span<std::uint8_t> into) {
#if WSSHIM_TLS
  if (s.tls) {
    bool cipher_drained = false;
    for (;;) {
      auto got = s.tls->read(into);
      if (!got) return {-1, 0, false, std::move(got.error())};
      if (!*got) return {0, 0, false, std::nullopt};  // close_notify: the end, as a TCP end is
      if (**got != 0) return {static_cast<ssize_t>(**got), 0, cipher_drained && !s.tls->input_pending(), std::nullopt};
      if (cipher_drained) return {-1, EAGAIN, true, std::nullopt};
      std::array<std::uint8_t, READ_CHUNK> cipher;
      const ssize_t n = ::recv(s.socket.native_handle(), cipher.data(), cipher.size(), 0);
      if (n <= 0) {
        const int error = n < 0 ? errno : 0;
        if (n < 0 && error == EINTR) continue;
        return {n, error, n < 0 && would_block(error), std::nullopt};
      }
      s.tls->put_input(std::span(cipher).first(static_cast<std::size_t>(n)));
      cipher_drained = static_cast<std::size_t>(n) < cipher.size();
    }
  }
#endif
  for (;;) {
    const ssize_t n = ::recv(s.socket.native_handle(), into.data(), into.size(), 0);
    const int error = n < 0 ? errno : 0;
    if (n < 0 && error == EINTR) continue;
    return {n, error, n < 0 ? would_block(error) : static_cast<std::size_t>(n) < into.size(), std::nullopt};
  }
}

// Writes the whole output buffer if the socket takes it now; std::nullopt
// when the rest has to wait for room.
std::optional<Result<void>> flush_now(Shared& s) {
  if (s.protocol.state() == State::terminated) {
    if (s.closed_normally) return Result<void>{};
    return std::unexpected(Error::use_after_close());
  }
  auto done = write_now(s);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return Result<void>{};
  return std::nullopt;
}

// Frames the message and writes it if the socket takes it all now;
// std::nullopt when the rest has to wait for room (write_rest).
std::optional<Result<void>> send_now(Shared& s, MessageKind kind, std::span<const std::uint8_t> payload) {
  if (auto framed = s.protocol.send(kind, payload); !framed) {
    WSSHIM_LOG(debug, LOG_TARGET, "send refused: {}", framed.error().text());
    return framed;
  }
  auto flushed = flush_now(s);
  if (flushed && !*flushed) WSSHIM_LOG(debug, LOG_TARGET, "send failed: {}", flushed->error().text());
  return flushed;
}

// Writes the rest of a send, waiting while the socket cannot take it.
asio::awaitable<Result<void>> write_rest(std::shared_ptr<Shared> s) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::optional<Result<void>> flushed;
  while (!flushed) {
    if (cancelled(cancel)) co_return std::unexpected(aborted());
    auto [ec] = co_await s->socket.async_wait(tcp::socket::wait_write, use_tuple);
    if (ec) {
      flushed = std::unexpected(Error::io(ec));
    } else {
      flushed = flush_now(*s);
    }
  }
  if (!*flushed && !is_aborted(flushed->error()))
    WSSHIM_LOG(debug, LOG_TARGET, "send failed: {}", flushed->error().text());
  co_return std::move(*flushed);
}

// A message normally leaves in one write without waiting, so the waiting
// coroutine is entered only when it does not.
asio::awaitable<Result<void>> send_message(std::shared_ptr<Shared> s, MessageKind kind,
                                           std::span<const std::uint8_t> payload) {
  if (auto now = send_now(*s, kind, payload)) co_return std::move(*now);
  co_return co_await write_rest(std::move(s));
}

// Writes the output and then the waiting pong as far as the socket takes
// them now. The pong goes onto the output only once that is empty, so that
// until the socket takes a byte of it a newer one can replace it.
Result<bool> write_reply_now(Shared& s) {
  for (;;) {
    auto done = write_now(s);
    if (!done || !*done) return done;
    if (s.protocol.state() != State::active || !s.protocol.take_reply()) return true;
  }
}

// The Protocol's view of the stream without waiting: a message or an error,
// or std::nullopt when the socket has nothing more to read now.
std::optional<Item> receive_now(Shared& s) {
  for (;;) {
    // A reply is tried before the next read, unless the last write found the
    // socket full: then the wait for room (next_item) says when to try.
    if (!s.write_blocked && output_due(s)) {
      if (auto written = write_reply_now(s); !written) return std::unexpected(std::move(written.error()));
    }

    auto polled = s.protocol.poll();
    if (!polled || *polled) return polled;

    if (s.protocol.state() == State::terminated) return std::unexpected(Error::use_after_close());
    // The last read emptied the socket (or found it empty): wait for
    // readiness rather than ask again for what is most likely not there.
    // After a turn's worth of reads, next_item yields before reading on.
    if (s.read_drained || s.turn_read >= TURN_READ_BYTES) return std::nullopt;
    Read got = read_now(s, s.protocol.read_space(READ_CHUNK));
    s.protocol.commit(got.n > 0 ? static_cast<std::size_t>(got.n) : 0);
    if (got.n > 0) {
      s.read_drained = got.drained;
      s.turn_read += static_cast<std::size_t>(got.n);
      continue;
    }
    if (got.n < 0 && got.drained) {
      s.read_drained = true;
      return std::nullopt;
    }
    if (got.failure) {
      s.protocol.mark_terminated();
      WSSHIM_LOG(debug, LOG_TARGET, "stream ended: {}", got.failure->text());
      return std::unexpected(std::move(*got.failure));
    }

    Error end = got.n == 0 ? s.protocol.on_eof() : s.protocol.on_read_error(system_error(got.error));
    if (end.kind() == Kind::normal_close) s.closed_normally = true;
    WSSHIM_LOG(debug, LOG_TARGET, "stream ended: {}", end.text());
    return std::unexpected(std::move(end));
  }
}

// The receiving side's view of an error: the normal end and reads on a
// terminated connection become the end; another error is handed out once.
void settle_error(Shared& s, Item& item) {
  // A cancelled wait leaves the connection as it was.
  if (is_aborted(item.error())) return;
  s.receive_ended = true;
  const Kind kind = item.error().kind();
  if (kind == Kind::normal_close || kind == Kind::use_after_close) item = std::optional<Message>{};
}

// The next item if it is there without waiting.
std::optional<Item> next_item_now(Shared& s) {
  if (s.receive_ended) return Item{std::optional<Message>{}};
  auto item = receive_now(s);
  if (item && !*item) settle_error(s, *item);
  return item;
}

// Waits until the socket can be read or written. Returns which came first
// (true: written), or the error.
asio::awaitable<std::pair<bool, boost::system::error_code>> wait_read_or_write(Shared& s) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto [order, read_ec, write_ec] = co_await make_parallel_group(
                                        s.socket.async_wait(tcp::socket::wait_read, asio::deferred),
                                        s.socket.async_wait(tcp::socket::wait_write, asio::deferred))
                                        .async_wait(wait_for_one(), asio::use_awaitable);
  const bool writable = order[0] == 1;
  co_return std::pair{writable, writable ? write_ec : read_ec};
}

// The next item, waiting on the socket's readiness to read, and to write
// while a reply is due; or, when the last reads used up a turn, after
// yielding to whatever else is ready.
asio::awaitable<Item> next_item(std::shared_ptr<Shared> s) {
  if (auto now = next_item_now(*s)) co_return std::move(*now);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::optional<Item> item;
  while (!item) {
    if (cancelled(cancel)) co_return std::unexpected(aborted());
    const bool turn_spent = s->turn_read >= TURN_READ_BYTES;
    s->turn_read = 0;
    if (turn_spent) {
      // To the back of the queue: the reactor polls without blocking before
      // this resumes, so the other direction's readiness is seen first.
      co_await asio::post(asio::use_awaitable);
      if (cancelled(cancel)) co_return std::unexpected(aborted());
      // A reader that never waits never hears of room for a refused reply:
      // it is tried again once a turn.
      s->write_blocked = false;
      item = receive_now(*s);
      continue;
    }
    bool writable = false;
    boost::system::error_code wait_ec;
    if (output_due(*s)) {
      std::tie(writable, wait_ec) = co_await wait_read_or_write(*s);
    } else {
      std::tie(wait_ec) = co_await s->socket.async_wait(tcp::socket::wait_read, use_tuple);
    }
    if (wait_ec) {
      item = std::unexpected(Error::io(wait_ec));
      break;
    }
    // Readiness and cancellation may have raced: leave the bytes unread.
    if (cancelled(cancel)) co_return std::unexpected(aborted());
    if (writable) {
      s->write_blocked = false;
      if (auto written = write_reply_now(*s); !written) item = std::unexpected(std::move(written.error()));
      continue;
    }
    s->read_drained = false;
    item = receive_now(*s);
  }
  if (!*item) settle_error(*s, *item);
  co_return std::move(*item);
}

}  // namespace

asio::awaitable<Result<Connected>> connect(const Request& request, asio::any_io_executor resolver_pool) {
  auto socket = co_await dial(request, std::move(resolver_pool));
  if (!socket) co_return std::unexpected(std::move(socket.error()));

  TlsSession* tls = nullptr;
#if WSSHIM_TLS
  std::optional<TlsSession> session;
  if (request.scheme == "wss") {
    auto secured = co_await secure(*socket, request.host);
    if (!secured) {
      WSSHIM_LOG(debug, LOG_TARGET, "tls handshake failed: {}", secured.error().text());
      co_return std::unexpected(std::move(secured.error()));
    }
    session.emplace(std::move(*secured));
    tls = &*session;
  }
#endif
  auto opened = co_await open_handshake(*socket, tls, request);
  if (!opened) {
    WSSHIM_LOG(debug, LOG_TARGET, "handshake failed: {}", opened.error().text());
    co_return std::unexpected(std::move(opened.error()));
  }

  // From here on reads and writes are tried at once and waited for only
  // when the socket would block.
  boost::system::error_code ec;
  socket->non_blocking(true, ec);
  if (ec) co_return std::unexpected(Error::io(ec));

  auto shared = std::make_shared<Connection::Shared>(std::move(*socket), opened->leftover);
#if WSSHIM_TLS
  shared->tls = std::move(session);
#endif
  WSSHIM_LOG(debug, LOG_TARGET, "websocket open, {} bytes of frames came with the reply", opened->leftover.size());
  co_return Connected{Connection(std::move(shared)), std::move(opened->reply)};
}

Connection::Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<Result<void>> Connection::send(MessageKind kind, std::span<const std::uint8_t> payload) {
  return send_message(shared_, kind, payload);
}

asio::awaitable<Item> Connection::next() { return next_item(shared_); }

std::pair<SendSide, RecvSide> Connection::split() && {
  SendSide send_side(shared_);
  RecvSide recv_side(std::move(shared_));
  return {std::move(send_side), std::move(recv_side)};
}

asio::ip::tcp::socket& Connection::socket() { return shared_->socket; }

asio::awaitable<Result<void>> SendSide::send(MessageKind kind, std::span<const std::uint8_t> payload) {
  return send_message(shared_, kind, payload);
}

std::optional<Result<void>> SendSide::try_send_binary(std::span<const std::uint8_t> payload) {
  return send_now(*shared_, MessageKind::binary, payload);
}

asio::awaitable<Result<void>> SendSide::finish_send() { return write_rest(shared_); }

asio::awaitable<Item> RecvSide::next() { return next_item(shared_); }

std::optional<Item> RecvSide::try_next() { return next_item_now(*shared_); }

void RecvSide::keep_at_most(MessageKind kind, std::size_t bytes) { shared_->protocol.keep_at_most(kind, bytes); }

}  // namespace tandrel::ws
