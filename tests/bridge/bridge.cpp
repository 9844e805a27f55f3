/*
 * Plays the server end of a WebSocket connection on loopback, over plain TCP or TLS, and can
 * misbehave on request by holding records back, cutting the stream or falling silent. accept()
 * takes the connection, completes a TLS handshake if there is one and reads the request head;
 * open() then answers with the key found there. Input passes through pull() into received_, where
 * consumed_ marks how far the readers have got. Output that is sealed or queued gathers in held_
 * until it is flushed, and write_out() applies a cut on the way. Waits also end when stop_fd_
 * becomes readable.
 */
#include "bridge/bridge.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace test_bridge {

namespace {

// How long a write may wait for the client to make room.
constexpr auto kWriteLimit = std::chrono::seconds(30);

// The length of the first whole TLS record of `bytes`, or 0.
std::size_t first_record(std::string_view bytes) {
  if (bytes.size() < 5) return 0;
  // The length is big-endian: bytes 1 and 2 give 258, so that record takes 263 bytes with its
  // header. Without the casts a byte of 0x80 or more could turn negative where char is signed.
  const std::size_t length = static_cast<unsigned char>(bytes[3]) << 8 | static_cast<unsigned char>(bytes[4]);
  return bytes.size() >= 5 + length ? 5 + length : 0;
}

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it back
// into `port`. The caller owns the returned descriptor; on failure nothing stays open.
int listen_on_loopback(const BridgeConfig& config, std::uint16_t& port) {
  const int fd = ::socket(config.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t size = 0;
  if (config.ipv6) {
    auto& six = reinterpret_cast<sockaddr_in6&>(address);
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    size = sizeof six;
  } else {
    auto& four = reinterpret_cast<sockaddr_in&>(address);
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof four;
  }
  if (config.socket_buffer > 0) {
    // Set on the listening socket so that the accepted one starts with them.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &config.socket_buffer, sizeof config.socket_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &config.socket_buffer, sizeof config.socket_buffer);
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // errno is read before close(), which may overwrite it.
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test bridge: cannot listen on loopback: " + reason);
  }
  port = ntohs(config.ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                           : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return fd;
}

}  // namespace

// ---- the bridge

Bridge::Bridge(BridgeConfig config) : config_(std::move(config)) {
  if (!config_.cert.empty() || !config_.key.empty())
    tls_ = std::make_unique<TlsServer>(TlsServerConfig{config_.cert, config_.key, config_.max_version,
                                                       config_.max_fragment, config_.ticket_padding});
  // Listening starts here, so a client can connect before accept() is called and wait in the
  // backlog.
  listen_fd_ = listen_on_loopback(config_, port_);
  // An eventfd stays readable from a write until it is read, so one write can end several waits.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  no_client_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

Bridge::~Bridge() {
  // The descriptors are closed after the join, because a thread still polling them could otherwise
  // meet a number that has been reused.
  stop();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, fd_, stop_fd_, no_client_fd_})
    if (fd >= 0) ::close(fd);
}

std::string Bridge::url(std::string_view host) const {
  // The host is used as given, so an IPv6 literal must bring its own brackets.
  const std::string name = !host.empty() ? std::string(host) : config_.ipv6 ? "[::1]" : "127.0.0.1";
  return (tls_ ? "wss://" : "ws://") + name + ":" + std::to_string(port_) + "/";
}

// Waits for `events` on fd. A timeout, a stop or a poll error gives false, and so does
// no_client_fd_ alone, which is polled only if for_client is set. An interrupted poll goes round
// again with the time that is left.
bool Bridge::wait_for(int fd, short events, Clock::time_point deadline, bool for_client) const {
  for (;;) {
    const auto wait = time_left(deadline).count();
    if (wait <= 0 || fd < 0) return false;
    pollfd fds[3] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}, {no_client_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, for_client ? 3 : 2, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return false;
    // A client already there is taken even once none is expected.
    return fds[0].revents != 0;  // readiness, or an error the next call reports
  }
}

bool Bridge::accept_connection(milliseconds timeout) {
  if (!wait_for(listen_fd_, POLLIN, Clock::now() + timeout, true)) return false;
  sockaddr_storage from{};
  socklen_t from_size = sizeof from;
  // accept4 gets no SOCK_NONBLOCK, so the socket is blocking, and later reads and writes pass
  // MSG_DONTWAIT to stay within their deadlines.
  fd_ = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &from_size, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  accepted_ = true;
  // Each write leaves as it is written: a drip is a drip, split records
  // arrive apart.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = from.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(from).sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(from).sin_addr);
  if (::inet_ntop(from.ss_family, address, text, sizeof text) != nullptr) peer_ip_ = text;
  return true;
}

bool Bridge::accept(milliseconds timeout) {
  // One deadline covers all the steps: if connecting takes 3 of 5 seconds, the handshake and the
  // head share the other 2.
  const auto deadline = Clock::now() + timeout;
  return accept_connection(timeout) && (!tls_ || tls_handshake(deadline)) && read_head(deadline);
}

bool Bridge::tls_handshake(Clock::time_point deadline) {
  for (;;) {
    const auto step = tls_->handshake();
    tls_->take_output(held_);
    // Flushed before the step is looked at, since a finished or failed step may also have left
    // bytes for the client.
    if (!flush()) return false;
    if (step == TlsServer::Step::done) break;
    if (step == TlsServer::Step::failed) return false;
    if (!pull(deadline)) {
      tls_->note_failure(client_closed_ ? "the client closed the connection" : "no answer in time");
      return false;
    }
  }
  // Until this is set pull() only feeds tls_; from here on it decrypts as well.
  tls_done_ = true;
  take_plaintext();  // the request may have come with the client's last handshake message
  return true;
}

bool Bridge::read_head(Clock::time_point deadline) {
  return read_until(
      [this] {
        // For "A: b\r\n\r\n" end is 4: head_ takes 8 bytes, and request_key sees 6, with the last
        // line's CRLF but not the blank line. Bytes behind the head stay in received_ for
        // read_frame().
        const auto end = received_.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        head_ = received_.substr(0, end + 4);
        key_ = request_key(std::string_view(head_).substr(0, end + 2));
        consumed_ = end + 4;
        return true;
      },
      deadline);
}

// `then` joins the reply in one send, so the client may find the first frames in the same read as
// the response head. key_ must have been set by read_head().
bool Bridge::open(std::string_view then) { return send(switching_reply(key_) + std::string(then)); }

// Any text frame counts as the hello; its content is not looked at.
bool Bridge::answer_hello(milliseconds timeout) {
  auto hello = read_frame(timeout);
  return hello && hello->opcode == 0x1 && send(server_frame(0x1, kHelloOk));
}

bool Bridge::send(std::string_view bytes) {
  // ws:// with nothing held goes straight to the socket and leaves alone
  // what the reading side uses, so that one thread may send while another
  // reads.
  if (!tls_ && held_.empty()) return write_out(bytes, Clock::now() + kWriteLimit);
  // New bytes go to the end of held_, behind what was queued earlier. Passing the full size as
  // per_record asks for no further split.
  return queue_records(bytes, bytes.size()) && flush();
}

// A frame that is still incomplete is not consumed, so after a timeout a later call can finish it.
std::optional<ClientFrame> Bridge::read_frame(milliseconds timeout) {
  std::optional<ClientFrame> frame;
  read_until(
      [&] {
        auto parsed = parse_client_frame(std::string_view(received_).substr(consumed_));
        if (!parsed) return false;
        consumed_ += parsed->second;
        frame = std::move(parsed->first);
        return true;
      },
      Clock::now() + timeout);
  return frame;
}

std::optional<std::string> Bridge::read_bytes(std::size_t n, milliseconds timeout) {
  if (!read_until([&] { return unparsed() >= n; }, Clock::now() + timeout)) return std::nullopt;
  std::string bytes = received_.substr(consumed_, n);
  consumed_ += n;
  return bytes;
}

bool Bridge::await_bytes(std::size_t count, milliseconds timeout) {
  // Compares totals since the connection began, so bytes already parsed or trimmed still count.
  // With a head of 200 bytes and a count of 50, it holds once 250 have arrived. Nothing is
  // consumed.
  return read_until([&] { return trimmed_ + received_.size() >= head_.size() + count; }, Clock::now() + timeout);
}

bool Bridge::read_until_closed(milliseconds timeout) {
  // The condition is never met, so this reads until pull() fails; client_closed_ then tells a
  // close from a timeout.
  read_until([] { return false; }, Clock::now() + timeout);
  return client_closed_;
}

bool Bridge::read_until(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    // Asked once more because a failing pull() may still have added data: take_plaintext() can
    // append several records before the read that fails.
    if (!pull(deadline)) return done();
  }
}

// Takes in at most one chunk. True means that reading may go on, not that new bytes came: an
// interrupted recv and input dropped after a cut give true as well.
bool Bridge::pull(Clock::time_point deadline) {
  if (fd_ < 0 || client_closed_) return false;
  for (;;) {
    if (!held_.empty()) flush_now();
    // Held output is pushed out while waiting for input. POLLOUT is asked for only when something
    // is held, or an idle, writable socket would make this loop spin. As the wait may end for
    // POLLOUT alone, the poll below asks whether there is input.
    if (!wait_for(fd_, static_cast<short>(POLLIN | (held_.empty() ? 0 : POLLOUT)), deadline)) return false;
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) break;
  }
  // Taken bytes are dropped in large steps, so that a long drain stays
  // linear and small.
  if (consumed_ > kKeptWhole) {
    received_.erase(0, consumed_);
    // await_bytes() needs the dropped bytes to stay in its total.
    trimmed_ += consumed_;
    consumed_ = 0;
  }
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // Zero is the client's orderly close; a remaining error, such as a reset, is treated the same
  // way.
  if (n <= 0) {
    client_closed_ = true;
    return false;
  }
  if (cut_reached_) return true;  // dropped: after a cut nothing is taken in
  if (!tls_) {
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  tls_->put_input(std::string_view(chunk, static_cast<std::size_t>(n)));
  return !tls_done_ || take_plaintext();
}

bool Bridge::take_plaintext() {
  // tls_ is drained completely, because data left inside it would not make the socket readable and
  // the next pull() could wait in vain.
  for (;;) {
    char plain[16384];
    const long n = tls_->read(plain, sizeof plain);
    tls_->take_output(held_);  // answers to the client's key updates
    if (n == 0) return true;
    if (n < 0) {
      client_closed_ = true;
      return false;
    }
    // A read returns one record's data at most, after the records ahead
    // of it: so the count now is of the key updates before this record.
    key_updates_before_data_ = tls_->key_updates_received();
    received_.append(plain, static_cast<std::size_t>(n));
  }
}

// 0 means no room at the moment, std::nullopt a broken connection. MSG_NOSIGNAL keeps a closed
// peer from raising SIGPIPE in the test process.
std::optional<std::size_t> Bridge::send_now(std::string_view bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return std::nullopt;
}

bool Bridge::write_out(std::string_view bytes, Clock::time_point deadline) {
  if (cut_after_ == SIZE_MAX) return write_all(bytes, deadline);
  while (!bytes.empty()) {
    if (cut_reached_) return false;
    const std::size_t whole = first_record(bytes);
    const std::string_view record = bytes.substr(0, whole > 0 ? whole : bytes.size());
    // The cut falls when the next record comes up, not right after the last one allowed. With
    // cut_after_ at 2, two records go out whole and the third triggers it; if that one has 100
    // bytes, half_record_then_fin sends 50 of them.
    if (records_written_ == cut_after_) {
      cut_reached_ = true;
      switch (cut_) {
        case Cut::fin:
          end_writing();
          break;
        case Cut::half_record_then_fin:
          write_all(record.substr(0, record.size() / 2), deadline);
          end_writing();
          break;
        case Cut::reset:
          reset();
          break;
      }
      return false;
    }
    if (!write_all(record, deadline)) return false;
    ++records_written_;
    bytes.remove_prefix(record.size());
  }
  return true;
}

bool Bridge::write_all(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd_, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Another writer or a full buffer can use up the room between poll and send, so this waits
    // again under the same deadline. A false return can follow a partial write.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Bridge::queue_records(std::string_view plaintext, std::size_t per_record) {
  if (!tls_) {
    held_ += plaintext;
    return true;
  }
  const bool sealed = tls_->seal(plaintext, per_record);
  tls_->take_output(held_);
  return sealed;
}

bool Bridge::queue_key_update(bool requested) {
  const bool sealed = tls_ && tls_->key_update(requested);
  if (tls_) tls_->take_output(held_);
  return sealed;
}

bool Bridge::queue_ticket() {
  const bool sealed = tls_ && tls_->ticket();
  if (tls_) tls_->take_output(held_);
  return sealed;
}

bool Bridge::queue_renegotiation() {
  const bool sealed = tls_ && tls_->renegotiation();
  if (tls_) tls_->take_output(held_);
  return sealed;
}

std::size_t Bridge::held_records() const {
  std::size_t count = 0;
  // Each step removes the length that the condition has just found, so counting stops at the first
  // incomplete record.
  for (std::string_view rest = held_; const std::size_t length = first_record(rest); rest.remove_prefix(length))
    ++count;
  return count;
}

bool Bridge::flush_records(std::size_t records) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t next = first_record(std::string_view(held_).substr(length));
    if (next == 0) break;
    length += next;
  }
  // SIZE_MAX stands for everything held, an incomplete tail included. Otherwise whole records are
  // taken: of records with 30, 50 and 20 bytes, a count of 2 writes 80 and leaves 20.
  if (records == SIZE_MAX) length = held_.size();
  const bool written = write_out(std::string_view(held_).substr(0, length), Clock::now() + kWriteLimit);
  // Erased even if the write failed, so a later flush does not repeat bytes that may have gone
  // out.
  held_.erase(0, length);
  if (cut_reached_) held_.clear();  // never to be written
  return written;
}

// Without a cut this writes what fits and does not wait; the rest stays in held_ for the next
// round of pull().
bool Bridge::flush_now() {
  if (cut_after_ != SIZE_MAX) return flush();  // record by record, up to the cut
  while (!held_.empty()) {
    const ssize_t n = ::send(fd_, held_.data(), held_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    held_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

bool Bridge::close_notify() {
  if (!tls_) return false;
  tls_->close_notify();
  tls_->take_output(held_);
  return flush();
}

void Bridge::cut_after_records(std::size_t records, Cut ending) {
  if (!tls_) throw std::logic_error("test bridge: a cut counts TLS records, and this bridge is ws://");
  // write_out() counts records only while a cut is set, so those sent before this call do not
  // count.
  cut_after_ = records;
  cut_ = ending;
}

// Closes the sending direction alone: the client sees the end of the stream, while pull() can
// still read.
void Bridge::end_writing() { ::shutdown(fd_, SHUT_WR); }

void Bridge::reset() {
  // Lingering for zero seconds makes close() send a reset and discard unsent data.
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  hang_up();
}

void Bridge::hang_up() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 here wait_for() and pull() return false at once, and the destructor does not close the
  // number again.
  fd_ = -1;
}

bool Bridge::vanish(milliseconds timeout) {
  // Unacknowledged bytes would be sent again, and each copy that arrived
  // would tell the client that the bridge is still there.
  const auto deadline = Clock::now() + timeout;
  // Starts at 1 so that the queue is asked at least once. This has to finish before the filter is
  // attached, since the filter would drop the acknowledgements too.
  for (int unacknowledged = 1; unacknowledged > 0;) {
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || Clock::now() > deadline) return false;
    if (unacknowledged > 0) std::this_thread::sleep_for(milliseconds(1));
  }
  // A filter result of 0 keeps no byte of a packet, so whatever the client sends is dropped
  // without acknowledgement or reset, while the socket stays open.
  sock_filter drop_all = BPF_STMT(BPF_RET | BPF_K, 0);
  const sock_fprog program{1, &drop_all};
  return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

const std::string& Bridge::tls_error() const {
  static const std::string none;
  return tls_ ? tls_->error() : none;
}

int Bridge::tls_version() const { return tls_ && tls_done_ ? tls_->version() : 0; }

const std::string& Bridge::server_name() const {
  static const std::string none;
  return tls_ ? tls_->server_name() : none;
}

std::size_t Bridge::key_updates_received() const { return tls_ ? tls_->key_updates_received() : 0; }

std::size_t Bridge::records_received() const { return tls_ ? tls_->records_received() : 0; }

// Counts what the kernel has received and pull() has not yet taken. A closed socket or a failed
// query also gives 0.
std::size_t Bridge::unread_by_bridge() const {
  int unread = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

// Looks through this process's own descriptors, so the client must run in the same process. The
// result still belongs to the client and is not the caller's to close; -1 means no match.
int client_socket_to(std::uint16_t port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // The peer's port singles out the client's end. If the client at port 50000 is connected to
    // 40000, its socket has peer 40000, while the bridge's accepted one has peer 50000. The
    // listening socket has no peer and was skipped above.
    if (peer.ss_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port) return fd;
    if (peer.ss_family == AF_INET6 && ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port) == port) return fd;
  }
  return -1;
}

}  // namespace test_bridge
