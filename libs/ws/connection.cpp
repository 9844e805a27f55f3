#include "ws/connection.hpp"

#include "diag/log.hpp"
#include "ws/dial.hpp"
#include "ws/opening.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

namespace tandrel::ws {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG_TARGET = "tandrel_ws";

}  // namespace

// Both sides run on one single-threaded executor, so each step between two
// suspensions owns the socket and the Protocol alone. Every socket write is
// a non-blocking write_some of the front of the Protocol's output buffer,
// consumed at once; waiting happens only on readiness (async_wait), which
// holds no buffer. So the output buffer may grow while a side waits, bytes
// never interleave, and a cancelled wait loses nothing: what was not
// written stays queued for the next writer.
struct Connection::Shared {
  Shared(tcp::socket connected, std::span<const std::uint8_t> leftover)
      : socket(std::move(connected)), protocol(leftover) {}

  tcp::socket socket;
  Protocol protocol;
  bool reply_unflushed = false;   // an automatic reply was taken onto the output and not fully written
  bool closed_normally = false;   // the stream ended after the peer's close frame
  bool receive_ended = false;     // the receiving side has handed out its end or its error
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

// Writes as much of the output as the socket takes now, never waiting.
// Returns whether everything went out.
Result<bool> write_now(Shared& s) {
  for (;;) {
    const auto out = s.protocol.output();
    if (out.empty()) {
      s.reply_unflushed = false;
      return true;
    }
    boost::system::error_code ec;
    const std::size_t n = s.socket.write_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec == asio::error::interrupted) continue;
    if (ec) return std::unexpected(Error::io(ec));
    if (n == 0)
      return std::unexpected(
          Error::io(std::make_error_code(std::errc::connection_reset), "Connection reset while sending"));
    s.protocol.consume_output(n);
  }
}

// Writes the whole output buffer, waiting while the socket cannot take it.
asio::awaitable<Result<void>> flush(Shared& s) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (s.protocol.state() == State::terminated) {
      if (s.closed_normally) co_return Result<void>{};
      co_return std::unexpected(Error::use_after_close());
    }
    auto done = write_now(s);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return Result<void>{};
    if (cancelled(cancel)) co_return std::unexpected(aborted());
    auto [ec] = co_await s.socket.async_wait(tcp::socket::wait_write, use_tuple);
    if (ec) co_return std::unexpected(Error::io(ec));
  }
}

asio::awaitable<Result<void>> send_message(std::shared_ptr<Shared> s, MessageKind kind,
                                           std::span<const std::uint8_t> payload) {
  if (auto framed = s->protocol.send(kind, payload); !framed) {
    WSSHIM_LOG(debug, LOG_TARGET, "send refused: {}", framed.error().text());
    co_return framed;
  }
  auto flushed = co_await flush(*s);
  if (!flushed && !is_aborted(flushed.error()))
    WSSHIM_LOG(debug, LOG_TARGET, "send failed: {}", flushed.error().text());
  co_return flushed;
}

// The Protocol's view of the stream: a message, or an error, never waiting
// on anything but the socket's readiness to read.
asio::awaitable<Result<std::optional<Message>>> receive(Shared& s) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Only a pong is ever written from here: the close reply stays queued,
    // because the program never answers the bridge's close.
    if (s.protocol.state() == State::active && s.protocol.reply_waiting() && s.protocol.take_reply())
      s.reply_unflushed = true;
    // A reply the socket cannot take now is tried again before the next read.
    if (s.reply_unflushed) {
      if (auto written = write_now(s); !written) co_return std::unexpected(std::move(written.error()));
    }

    auto polled = s.protocol.poll();
    if (!polled || *polled) co_return polled;

    if (s.protocol.state() == State::terminated) co_return std::unexpected(Error::use_after_close());
    auto space = s.protocol.read_space(READ_CHUNK);
    boost::system::error_code ec;
    const std::size_t n = s.socket.read_some(asio::buffer(space.data(), space.size()), ec);
    s.protocol.commit(ec ? 0 : n);
    if (!ec) continue;

    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (cancelled(cancel)) co_return std::unexpected(aborted());
      auto [wait_ec] = co_await s.socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (wait_ec) co_return std::unexpected(Error::io(wait_ec));
      // Readiness and cancellation may have raced: leave the bytes unread.
      if (cancelled(cancel)) co_return std::unexpected(aborted());
      continue;
    }
    if (ec == asio::error::interrupted) continue;

    Error end = ec == asio::error::eof ? s.protocol.on_eof() : s.protocol.on_read_error(ec);
    if (end.kind() == Kind::normal_close) s.closed_normally = true;
    WSSHIM_LOG(debug, LOG_TARGET, "stream ended: {}", end.text());
    co_return std::unexpected(std::move(end));
  }
}

// The receiving side's view: the normal end and reads on a terminated
// connection become the end; another error is handed out once.
asio::awaitable<Item> next_item(std::shared_ptr<Shared> s) {
  if (s->receive_ended) co_return std::optional<Message>{};
  auto item = co_await receive(*s);
  if (item) co_return item;
  // A cancelled wait leaves the connection as it was.
  if (is_aborted(item.error())) co_return item;
  s->receive_ended = true;
  const Kind kind = item.error().kind();
  if (kind == Kind::normal_close || kind == Kind::use_after_close) co_return std::optional<Message>{};
  co_return item;
}

}  // namespace

asio::awaitable<Result<Connected>> connect(const Request& request, asio::any_io_executor resolver_pool) {
  auto socket = co_await dial(request, std::move(resolver_pool));
  if (!socket) co_return std::unexpected(std::move(socket.error()));

  auto opened = co_await open_handshake(*socket, request);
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

asio::awaitable<Item> RecvSide::next() { return next_item(shared_); }

}  // namespace tandrel::ws
