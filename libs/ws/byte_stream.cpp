#include "ws/byte_stream.hpp"

#include "diag/os_errno.hpp"

#include <boost/asio/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tandrel::ws {

namespace {

// Reads and writes on the connected socket are plain system calls: they run
// for every message, and Asio's synchronous calls add error-code
// bookkeeping to each.
StreamRead recv_some(int fd, std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    const int error = n < 0 ? errno : 0;
    if (n < 0 && error == EINTR) continue;
    StreamRead got;
    got.n = n;
    got.error = error;
    got.drained = n < 0 ? diag::would_block(error) : static_cast<std::size_t>(n) < into.size();
    got.wire = n > 0 ? static_cast<std::size_t>(n) : 0;
    return got;
  }
}

}  // namespace

Result<std::size_t> send_some(int fd, std::span<const std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    const int error = n < 0 ? errno : 0;
    if (n < 0 && diag::would_block(error)) return std::size_t{0};
    if (n < 0 && error == EINTR) continue;
    if (n < 0) return std::unexpected(Error::io(boost::system::error_code(error, boost::asio::error::get_system_category())));
    if (n == 0)
      return std::unexpected(
          Error::io(std::make_error_code(std::errc::connection_reset), "Connection reset while sending"));
    return static_cast<std::size_t>(n);
  }
}

ByteStream::ByteStream(boost::asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), input_arrived_(socket_.get_executor(), boost::asio::steady_timer::time_point::max()) {
  // Reads and writes are tried at once and waited for only when the socket
  // would block. A socket that refuses is left as it was: every read and
  // write then says what went wrong.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

Result<void> ByteStream::start_tls(std::string_view host) {
  auto session = TlsSession::client(host);
  if (!session) return std::unexpected(std::move(session.error()));
  tls_.emplace(std::move(*session));
  // Best effort: a kernel without it only keeps more unsent bytes.
  const int most = MAX_KERNEL_UNSENT;
  (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most, sizeof most);
  return {};
}

Result<bool> ByteStream::tls_handshake() { return tls_ ? tls_->tls_handshake() : Result<bool>(true); }

StreamRead ByteStream::take_in() {
  if (!tls_) {
    StreamRead none;
    none.n = -1;
    none.error = EAGAIN;
    return none;
  }
  std::array<std::uint8_t, READ_CHUNK> cipher;
  StreamRead got = recv_some(socket_.native_handle(), cipher);
  if (got.n > 0) {
    tls_->put_input(std::span(cipher).first(static_cast<std::size_t>(got.n)));
    input_came();
  }
  return got;
}

void ByteStream::input_came() {
  if (!waits_for_input_) return;
  waits_for_input_ = false;
  input_arrived_.cancel();
}

boost::asio::steady_timer::time_point ByteStream::input_deadline() {
  if (!input_deadline_) input_deadline_ = boost::asio::steady_timer::clock_type::now() + INPUT_WAIT_LIMIT;
  return *input_deadline_;
}

void ByteStream::set_reader_waiting(bool waiting) {
  reader_waiting_ = waiting;
  // The reading is the writer's again once the reader leaves.
  if (!waiting && waits_for_input_) input_arrived_.cancel();
}

StreamRead ByteStream::read(std::span<std::uint8_t> into) {
  if (tls_) return read_secure(into);
  return recv_some(socket_.native_handle(), into);
}

StreamRead ByteStream::read_secure(std::span<std::uint8_t> into) {
  StreamRead got;
  // Records for the session pile up while the socket takes none of its
  // answers: no more are taken in until they drain.
  if (tls_->output().size() >= MAX_TLS_BACKLOG) {
    got.n = -1;
    got.error = EAGAIN;
    got.drained = true;
    return got;
  }
  for (bool took_in = false;; took_in = true) {
    auto plain = tls_->read(into);
    if (!plain) {
      got.n = -1;
      got.failure = std::move(plain.error());
      return got;
    }
    if (!*plain) {
      got.n = 0;  // close_notify: the end, as a TCP end is
      return got;
    }
    if (**plain != 0) {
      got.n = static_cast<ssize_t>(**plain);
      got.drained = got.drained && !tls_->input_pending();
      return got;
    }
    // Records that held nothing for the frames: the caller counts them
    // before more are read.
    if (took_in) {
      got.n = -1;
      got.error = EAGAIN;
      return got;
    }
    std::array<std::uint8_t, READ_CHUNK> cipher;
    const StreamRead raw = recv_some(socket_.native_handle(), cipher);
    if (raw.n <= 0) {
      const std::size_t counted = got.wire;
      got = raw;
      got.wire = counted;
      // The bridge ended the connection right after its renegotiation was
      // refused.
      if (!(raw.n < 0 && diag::would_block(raw.error))) {
        if (auto early = tls_->ended_early()) {
          got.n = -1;
          got.failure = std::move(*early);
        }
      }
      return got;
    }
    const std::size_t records_before = tls_->records_in();
    tls_->put_input(std::span(cipher).first(static_cast<std::size_t>(raw.n)));
    input_came();
    got.wire += raw.wire + (tls_->records_in() - records_before) * RECORD_TURN_COST;
    got.drained = raw.drained;
  }
}

Result<std::size_t> ByteStream::write(std::span<const std::uint8_t> plain) {
  if (!tls_) return send_some(socket_.native_handle(), plain);
  auto sealed = tls_->write(plain);
  waits_for_input_ = sealed && *sealed < plain.size();
  if (sealed && *sealed != 0) {
    input_deadline_.reset();
  } else if (waits_for_input_ && !input_deadline_) {
    input_deadline_ = boost::asio::steady_timer::clock_type::now() + INPUT_WAIT_LIMIT;
  }
  return sealed;
}

Result<bool> ByteStream::flush_records() {
  for (;;) {
    const auto out = tls_->output();
    if (out.empty()) return true;
    auto sent = send_some(socket_.native_handle(), out);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent == 0) return false;
    tls_->consume_output(*sent);
  }
}

}  // namespace tandrel::ws
