#include "ws/connection.hpp"

#include "diag/log.hpp"
#include "diag/os_errno.hpp"
#include "ws/awaited.hpp"
#include "ws/byte_stream.hpp"
#include "ws/dial.hpp"
#include "ws/opening_io.hpp"
#include "ws/peer_wait.hpp"
#include "ws/tls_handshake.hpp"
#include "ws/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

namespace tandrel::ws {

namespace {

using asio::ip::tcp;
constexpr const char* LOG_TARGET = "tandrel_ws";

// Bytes the receiving side reads in a row without waiting before it gives
// the rest of the program a turn. Counted in bytes, not messages, because a
// message that never ends (endless empty fragments) or a run of large
// frames delivers nothing for a long time; as many reads as the relay's
// turn takes datagrams, so a datagram flood yields no more often than it
// did. What a read counts is the stream's (StreamRead::wire), so that
// reads which give the frames nothing still end a turn.
constexpr std::size_t TURN_READ_BYTES = 32 * READ_CHUNK;

using Clock = std::chrono::steady_clock;

static_assert(BridgeWatch{}.idle == KEEPALIVE_IDLE && BridgeWatch{}.silence == USER_TIMEOUT,
              "a bridge behind a proxy gets the time a direct one gets from the kernel");

}  // namespace

// Both sides run on one single-threaded executor, so each step between two
// suspensions owns the stream and the Protocol alone. Every socket write is
// a non-blocking write of the front of what waits, consumed at once;
// waiting happens only on readiness (async_wait), which holds no buffer. So
// bytes never interleave, and a cancelled wait loses nothing: what was not
// written stays queued for the next writer.
//
// What waits for the socket is the message being sent and one automatic
// reply, plus the stream's own output, which it bounds. A pong stays in the
// Protocol's reply slot until the output is empty (or rides behind a
// message being sent), and while the socket has taken none of it a newer
// pong replaces it; so a peer that pings without reading costs one pong,
// and the receiving side, waiting, watches for room as well as for bytes,
// to write that pong without needing another frame.
//
// The stream may refuse a write until more of the peer's input has come
// (waits_for_input()). While the receiving side waits to read, it takes
// that input in and the writer sleeps; while nobody waits to read (before
// the first next(), or while the relay delivers), the writer reads one step
// itself, into the Protocol's input, where the next next() finds it. The
// stream's deadline ends the waiting (wait_for_input()).
struct Connection::Shared {
  Shared(ByteStream connected, std::span<const std::uint8_t> leftover)
      : stream(std::move(connected)), protocol(leftover) {}

  ByteStream stream;
  Protocol protocol;
  bool closed_normally = false;   // the stream ended after the peer's close frame
  bool receive_ended = false;     // the receiving side has handed out its end or its error
  bool read_drained = false;      // the last read found the socket empty, or emptied it
  bool write_blocked = false;     // the last write found the socket full
  std::size_t turn_read = 0;      // bytes read since the receiving side last waited or yielded
  // Through a proxy only: the proxy as shown, and when the last byte came
  // (watch_bridge). A direct connection never looks at the clock.
  std::optional<std::string> proxy_shown;
  Clock::time_point heard{};
};

namespace {

using Shared = Connection::Shared;

boost::system::error_code system_error(int error) { return {error, asio::error::get_system_category()}; }

// Writes as much of the output as the stream takes now, never waiting: the
// stream's own output first, then the Protocol's bytes, which go to the
// stream only once its own output has gone, so that what waits for the
// socket stays one batch, and a pong that has not reached the stream can
// still be replaced by a newer one while the socket is full.
// Returns whether everything went out.
Result<bool> write_now(Shared& s) {
  for (;;) {
    auto flushed = s.stream.flush();
    if (!flushed) return std::unexpected(std::move(flushed.error()));
    if (!*flushed) {
      s.write_blocked = true;
      return false;
    }
    const auto out = s.protocol.output();
    if (out.empty()) {
      s.write_blocked = false;
      return true;
    }
    auto taken = s.stream.write(out);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken == 0) {
      // A full socket is waited for on its readiness; a stream waiting for
      // input, on the receiving side.
      s.write_blocked = !s.stream.waits_for_input();
      return false;
    }
    s.protocol.consume_output(*taken);
  }
}

// Something waits for the socket that the receiving side writes: a pong,
// unless the stream will take nothing before more input, or the stream's
// own output.
bool output_due(const Shared& s) {
  return s.stream.has_output() || (s.protocol.reply_due() && !s.stream.waits_for_input());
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

// One read for a writer whose stream waits for the peer's input while no
// reader waits to read: what it yields for the frames goes into the
// Protocol's input. The end of the stream or an error is left for the
// reader to find, as it will (both stay): the writer reports the end as
// its own failure.
Result<void> read_for_writer(Shared& s) {
  StreamRead got = s.stream.read(s.protocol.read_space(READ_CHUNK));
  s.protocol.commit(got.n > 0 ? static_cast<std::size_t>(got.n) : 0);
  if (s.proxy_shown && got.wire > 0) s.heard = Clock::now();
  if (got.n > 0 || (got.n < 0 && !got.failure && diag::would_block(got.error))) {
    s.read_drained = got.drained;
    return {};
  }
  if (got.failure) return std::unexpected(std::move(*got.failure));
  if (got.n == 0) return std::unexpected(Error::protocol(ProtocolError::reset_without_closing));
  return std::unexpected(Error::io(system_error(got.error)));
}

// Writes the rest of a send, waiting while the socket cannot take it, or
// while the stream waits for the peer's input.
asio::awaitable<Result<void>> write_rest(std::shared_ptr<Shared> s) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::optional<Result<void>> flushed;
  while (!flushed) {
    if (cancelled(cancel)) co_return std::unexpected(aborted());
    if (!s->stream.waits_for_input()) {
      auto [ec] = co_await wait_writable(s->stream);
      flushed = ec ? Result<void>(std::unexpected(Error::io(ec))) : flush_now(*s);
      continue;
    }
    auto input = co_await wait_for_input(s->stream);
    if (cancelled(cancel)) co_return std::unexpected(aborted());
    if (!input) {
      flushed = std::unexpected(std::move(input.error()));
      continue;
    }
    if (*input == InputWait::expired) continue;  // looked at again, then given up
    if (*input == InputWait::readable) {
      if (auto taken = read_for_writer(*s); !taken) {
        flushed = std::unexpected(std::move(taken.error()));
        continue;
      }
    }
    flushed = flush_now(*s);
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
    StreamRead got = s.stream.read(s.protocol.read_space(READ_CHUNK));
    s.protocol.commit(got.n > 0 ? static_cast<std::size_t>(got.n) : 0);
    s.turn_read += got.wire;
    if (s.proxy_shown && got.wire > 0) s.heard = Clock::now();
    if (got.n > 0) {
      s.read_drained = got.drained;
      continue;
    }
    if (got.n < 0 && !got.failure && diag::would_block(got.error)) {
      // Nothing for the frames yet; the socket may have more.
      if (!got.drained) continue;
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

// The next item, waiting on the socket's readiness to read, and to write
// while a reply is due; or, when the last reads used up a turn, after
// yielding to whatever else is ready.
asio::awaitable<Item> next_item(std::shared_ptr<Shared> s) {
  if (auto now = next_item_now(*s)) co_return std::move(*now);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // For a writer waiting for input: the reading is ours while we wait, and
  // its own once we leave.
  struct Waiting {
    ByteStream& stream;
    explicit Waiting(ByteStream& s) : stream(s) { stream.set_reader_waiting(true); }
    ~Waiting() { stream.set_reader_waiting(false); }
  } waiting(s->stream);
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
    switch (s->stream.read_wait(output_due(*s))) {
      case ByteStream::ReadWait::room:
        // Nothing is read until the stream's output drains: a peer that
        // asks for answers and never reads them meets the user timeout.
        std::tie(wait_ec) = co_await wait_writable(s->stream);
        writable = true;
        break;
      case ByteStream::ReadWait::input_or_room:
        std::tie(writable, wait_ec) = co_await wait_readable_or_writable(s->stream);
        break;
      case ByteStream::ReadWait::input:
        std::tie(wait_ec) = co_await wait_readable(s->stream);
        break;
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

// The one place the client pings. The kernel's keep-alive and user timeout
// (dial.hpp) watch our own TCP connection, which through a proxy ends at the
// proxy: a bridge that vanishes beyond it leaves that connection healthy
// and the run waiting for ever. So through a proxy the bridge is asked
// itself, with a ping, once it has been silent for the keep-alive time, and
// the run ends once nothing at all (a pong, data, any byte) has come for
// the user timeout. The reads note the time of their last byte; this
// timer wakes only when the next ping or the end is due, never per message.
asio::awaitable<Result<void>> watch(std::shared_ptr<Shared> s, BridgeWatch limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point pinged{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now - s->heard >= limits.silence) {
      const auto ms = limits.silence.count();
      const std::string waited = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
      co_return std::unexpected(Error::proxy(ProxyError::bridge_silent, s->proxy_shown.value_or(""), waited));
    }
    if (now - s->heard >= limits.idle && now - pinged >= limits.idle && s->protocol.state() == State::active) {
      // Written now if the socket takes it; else it waits on the output and
      // leaves with the next write. Either way the silence decides.
      if (s->protocol.send(MessageKind::ping, {})) {
        if (auto flushed = flush_now(*s); flushed && !*flushed) co_return std::move(*flushed);
      }
      pinged = now;
    }
    timer.expires_at(std::min(s->heard + limits.silence, std::max(s->heard, pinged) + limits.idle));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(aborted());
  }
}

}  // namespace

asio::awaitable<Result<Connected>> connect(const Request& request, asio::any_io_executor resolver_pool) {
  auto stream = co_await dial(request, resolver_pool);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (request.proxy) {
    auto port = dial_port(request);
    auto tunnel = co_await open_tunnel(*stream, *request.proxy, request.host, *port, std::move(resolver_pool));
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  }
  if (auto secured = co_await secure(*stream, request); !secured) co_return std::unexpected(std::move(secured.error()));
  auto opened = co_await open_websocket(*stream, request);
  if (!opened) {
    WSSHIM_LOG(debug, LOG_TARGET, "websocket opening failed: {}", opened.error().text());
    co_return std::unexpected(std::move(opened.error()));
  }

  auto shared = std::make_shared<Connection::Shared>(std::move(*stream), opened->leftover);
  if (request.proxy) {
    shared->proxy_shown = request.proxy->shown;
    shared->heard = Clock::now();
  }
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

void Connection::keep_at_most(MessageKind kind, std::size_t bytes) { shared_->protocol.keep_at_most(kind, bytes); }

std::pair<SendSide, RecvSide> Connection::split() && {
  SendSide send_side(shared_);
  RecvSide recv_side(std::move(shared_));
  return {std::move(send_side), std::move(recv_side)};
}

asio::awaitable<Result<void>> SendSide::send(MessageKind kind, std::span<const std::uint8_t> payload) {
  return send_message(shared_, kind, payload);
}

std::optional<Result<void>> SendSide::try_send_binary(std::span<const std::uint8_t> payload) {
  return send_now(*shared_, MessageKind::binary, payload);
}

asio::awaitable<Result<void>> SendSide::finish_send() { return write_rest(shared_); }

Result<void> SendSide::queue_binary(std::span<const std::uint8_t> payload) {
  auto framed = shared_->protocol.send(MessageKind::binary, payload);
  if (!framed) WSSHIM_LOG(debug, LOG_TARGET, "send refused: {}", framed.error().text());
  return framed;
}

// The stream's own output counts: the receiving side, writing a pong, may
// have handed queued messages to the stream, which the socket has not taken.
std::size_t SendSide::queued() const { return shared_->protocol.output().size() + shared_->stream.output_size(); }

std::optional<Result<void>> SendSide::try_flush() {
  auto flushed = flush_now(*shared_);
  if (flushed && !*flushed) WSSHIM_LOG(debug, LOG_TARGET, "send failed: {}", flushed->error().text());
  return flushed;
}

bool SendSide::through_proxy() const { return shared_->proxy_shown.has_value(); }

asio::awaitable<Result<void>> SendSide::watch_bridge(BridgeWatch limits) { return watch(shared_, limits); }

asio::awaitable<Item> RecvSide::next() { return next_item(shared_); }

std::optional<Item> RecvSide::try_next() { return next_item_now(*shared_); }

void RecvSide::keep_at_most(MessageKind kind, std::size_t bytes) { shared_->protocol.keep_at_most(kind, bytes); }

}  // namespace tandrel::ws
