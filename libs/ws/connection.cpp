#include "ws/connection.hpp"

#include "diag/log.hpp"
#include "diag/os_errno.hpp"
#include "ws/byte_stream.hpp"
#include "ws/dial.hpp"
#include "ws/opening.hpp"
#include "ws/peer_wait.hpp"
#include "ws/stream_steps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <optional>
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
// did. Over TLS it counts ciphertext, and each record as a full read
// (RECORD_TURN_COST), so that records which decrypt to nothing (key
// updates, tickets, empty records) end a turn as surely as frames do.
constexpr std::size_t TURN_READ_BYTES = 32 * READ_CHUNK;

}  // namespace

// Both sides run on one single-threaded executor, so each step between two
// suspensions owns the stream and the Protocol alone. Every socket write is
// a non-blocking write of the front of what waits, consumed at once;
// waiting happens only on readiness (async_wait), which holds no buffer. So
// bytes never interleave, and a cancelled wait loses nothing: what was not
// written stays queued for the next writer.
//
// What waits for the socket is the message being sent and one automatic
// reply, plus over TLS the session's own records, bounded by
// MAX_TLS_BACKLOG. A pong stays in the Protocol's reply slot until the
// output is empty (or rides behind a message being sent), and while the
// socket has taken none of it a newer pong replaces it; so a peer that pings
// without reading costs one pong, and the receiving side, waiting, watches
// for room as well as for bytes, to write that pong without needing another
// frame.
//
// Over TLS a write can also wait for the peer's input (a post-handshake
// message of the peer's is half in). While the receiving side waits to
// read, the writer leaves the reading to it and sleeps on `input_arrived`
// until it has taken more in; while nobody waits to read (before the first
// next(), or while the relay delivers), the writer reads one step itself,
// into the Protocol's input, where the next next() finds it. Either way it
// waits at most INPUT_WAIT_LIMIT, from the write's first refusal until the
// session takes it: a bridge that leaves its message unfinished for good
// would otherwise hold the sending side for ever.
struct Connection::Shared {
  Shared(ByteStream connected, std::span<const std::uint8_t> leftover)
      : stream(std::move(connected)),
        protocol(leftover),
        input_arrived(stream.socket().get_executor(), asio::steady_timer::time_point::max()) {}

  ByteStream stream;
  Protocol protocol;
  asio::steady_timer input_arrived;  // never expires: cancelled to wake a writer
  bool closed_normally = false;   // the stream ended after the peer's close frame
  bool receive_ended = false;     // the receiving side has handed out its end or its error
  bool read_drained = false;      // the last read found the socket empty, or emptied it
  bool write_blocked = false;     // the last write found the socket full
  bool reader_waiting = false;    // the receiving side waits (or yields) in next_item
  // The last write was refused for the peer's input: until when it may wait.
  std::optional<asio::steady_timer::time_point> input_deadline;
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

boost::system::error_code system_error(int error) { return {error, asio::error::get_system_category()}; }

// Writes as much of the output as the stream takes now, never waiting: the
// stream's own records first, then the Protocol's bytes. Over TLS they are
// sealed only once the records before them have gone out, so that what
// waits for the socket stays one batch, and a pong that has not reached the
// session can still be replaced by a newer one while the socket is full.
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
      // A full socket is waited for on its readiness; a session waiting for
      // input, on the receiving side.
      s.write_blocked = !s.stream.waits_for_input();
      if (s.stream.waits_for_input() && !s.input_deadline)
        s.input_deadline = asio::steady_timer::clock_type::now() + INPUT_WAIT_LIMIT;
      return false;
    }
    if (s.input_deadline) s.input_deadline.reset();
    s.protocol.consume_output(*taken);
  }
}

// Something waits for the socket that the receiving side writes: a pong,
// unless the session will take nothing before more input, or the session's
// own records.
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

// One read for a writer whose session waits for the peer's input while no
// reader waits to read: what it yields for the frames goes into the
// Protocol's input. The end of the stream or an error is left for the
// reader to find, as it will (both stay): the writer reports the end as
// its own failure.
Result<void> take_input(Shared& s) {
  StreamRead got = s.stream.read(s.protocol.read_space(READ_CHUNK));
  s.protocol.commit(got.n > 0 ? static_cast<std::size_t>(got.n) : 0);
  if (got.n > 0 || (got.n < 0 && !got.failure && diag::would_block(got.error))) {
    s.read_drained = got.drained;
    return {};
  }
  if (got.failure) return std::unexpected(std::move(*got.failure));
  if (got.n == 0) return std::unexpected(Error::protocol(ProtocolError::reset_without_closing));
  return std::unexpected(Error::io(system_error(got.error)));
}

// Waits until the peer's input lets the session take the write, or fails
// once it has waited INPUT_WAIT_LIMIT: on the receiving side while it waits
// to read (it takes the input in), else on the socket, reading one step
// itself.
asio::awaitable<std::optional<Result<void>>> wait_for_input(Shared& s, const asio::cancellation_state& cancel) {
  if (!s.input_deadline) s.input_deadline = asio::steady_timer::clock_type::now() + INPUT_WAIT_LIMIT;
  const auto deadline = *s.input_deadline;
  if (asio::steady_timer::clock_type::now() >= deadline)
    co_return std::unexpected(ByteStream::input_never_came(INPUT_WAIT_LIMIT));
  if (s.reader_waiting) {
    co_await wait_woken_until(s.input_arrived, deadline);
    co_return flush_now(s);
  }
  boost::system::error_code ec;
  const Waited waited = co_await wait_readable_until(s.stream.socket(), deadline, ec);
  if (cancelled(cancel)) co_return std::unexpected(aborted());
  if (waited == Waited::failed) co_return std::unexpected(Error::io(ec));
  if (waited == Waited::expired) co_return std::nullopt;  // looked at again, then given up
  if (auto taken = take_input(s); !taken) co_return std::unexpected(std::move(taken.error()));
  co_return flush_now(s);
}

// Writes the rest of a send, waiting while the socket cannot take it, or
// while the session waits for the peer's input.
asio::awaitable<Result<void>> write_rest(std::shared_ptr<Shared> s) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::optional<Result<void>> flushed;
  while (!flushed) {
    if (cancelled(cancel)) co_return std::unexpected(aborted());
    if (s->stream.waits_for_input()) {
      flushed = co_await wait_for_input(*s, cancel);
      continue;
    }
    auto [ec] = co_await wait_writable(s->stream.socket());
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
    // Records for the session pile up while the socket takes none of its
    // answers: no more are taken in until they drain (next_item).
    if (s.stream.backlog_full()) return std::nullopt;
    const bool writer_waits = s.stream.waits_for_input();
    StreamRead got = s.stream.read(s.protocol.read_space(READ_CHUNK));
    s.protocol.commit(got.n > 0 ? static_cast<std::size_t>(got.n) : 0);
    s.turn_read += got.wire;
    if (writer_waits && !s.stream.waits_for_input()) s.input_arrived.cancel();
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
    Shared& s;
    explicit Waiting(Shared& shared) : s(shared) { s.reader_waiting = true; }
    ~Waiting() {
      s.reader_waiting = false;
      if (s.stream.waits_for_input()) s.input_arrived.cancel();
    }
  } waiting(*s);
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
    if (s->stream.backlog_full()) {
      // Nothing is read until the session's records drain: a peer that
      // asks for answers and never reads them meets the user timeout.
      std::tie(wait_ec) = co_await wait_writable(s->stream.socket());
      writable = true;
    } else if (output_due(*s)) {
      std::tie(writable, wait_ec) = co_await wait_readable_or_writable(s->stream.socket());
    } else {
      std::tie(wait_ec) = co_await wait_readable(s->stream.socket());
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

  auto stream = co_await open_stream(std::move(*socket), request);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto opened = co_await open_websocket(*stream, request);
  if (!opened) {
    WSSHIM_LOG(debug, LOG_TARGET, "websocket opening failed: {}", opened.error().text());
    co_return std::unexpected(std::move(opened.error()));
  }

  auto shared = std::make_shared<Connection::Shared>(std::move(*stream), opened->leftover);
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

asio::ip::tcp::socket& Connection::socket() { return shared_->stream.socket(); }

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
// have sealed queued messages into records that the socket has not taken.
std::size_t SendSide::queued() const { return shared_->protocol.output().size() + shared_->stream.output_size(); }

std::optional<Result<void>> SendSide::try_flush() {
  auto flushed = flush_now(*shared_);
  if (flushed && !*flushed) WSSHIM_LOG(debug, LOG_TARGET, "send failed: {}", flushed->error().text());
  return flushed;
}

asio::awaitable<Item> RecvSide::next() { return next_item(shared_); }

std::optional<Item> RecvSide::try_next() { return next_item_now(*shared_); }

void RecvSide::keep_at_most(MessageKind kind, std::size_t bytes) { shared_->protocol.keep_at_most(kind, bytes); }

}  // namespace tandrel::ws
