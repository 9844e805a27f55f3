/*
 * Plays the server end of a WebSocket connection over TLS, with OpenSSL working on two memory BIOs
 * instead of the socket. Ciphertext from the client passes through pull() into the read BIO, and
 * read_plain() appends what OpenSSL decrypts to plain_, where accept() finds the request head and
 * read_frame() the frames. The other way, collect() moves sealed bytes from the write BIO to
 * held_, and they reach the socket from there in the order they were sealed. accept() has to
 * succeed before anything is queued, sent or read, since it creates the SSL object and the
 * connected socket; open() then uses the key it stored.
 */
#include "tls_bridge.hpp"

#include "ws/test/scripted_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace wsshim_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// True also when poll reports an error or a hang-up: the caller's next socket call then shows the
// failure. An interrupted poll starts again with only the time that is left.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{fd, events, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Each ticket carries `padding` bytes of application data, which makes it
// that much longer on the wire.
int pad_ticket(SSL* ssl, void* arg) {
  // The pointer is to ticket_padding inside the bridge's own config_, as registered by the
  // constructor.
  const std::size_t padding = *static_cast<const std::size_t*>(arg);
  if (padding == 0) return 1;
  const std::string filler(padding, 'T');
  return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), filler.data(), filler.size());
}

// A ticket that decrypts normally resumes its session without being replaced. With any other
// status it is ignored, and the client gets a full handshake and a new ticket.
SSL_TICKET_RETURN keep_ticket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS status, void*) {
  return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_IGNORE_RENEW;
}

// The length of the first whole record of `bytes`, or 0.
std::size_t first_record(std::string_view bytes) {
  if (bytes.size() < 5) return 0;
  // The last two bytes of the 5-byte record header hold the body's length, high byte first: 0x02
  // 0x11 is 529, so the whole record takes 534 bytes. The casts keep bytes from 0x80 up from
  // turning negative.
  const std::size_t length = static_cast<unsigned char>(bytes[3]) << 8 | static_cast<unsigned char>(bytes[4]);
  return bytes.size() >= 5 + length ? 5 + length : 0;
}

}  // namespace

// Counts what the client sends: records, and its KeyUpdate messages.
void tls_bridge_on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p != 0) return;
  auto* bridge = static_cast<TlsBridge*>(arg);
  // OpenSSL reports each record's header once, apart from the messages inside, so counting headers
  // counts records.
  if (content_type == SSL3_RT_HEADER) ++bridge->records_received_;
  if (content_type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
    ++bridge->key_updates_received_;
}

TlsBridge::TlsBridge(TlsBridgeConfig config) : config_(std::move(config)) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr || SSL_CTX_use_certificate_chain_file(context_, config_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, config_.key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("tls bridge: cannot load the certificate and key");
  if (config_.max_version != 0) SSL_CTX_set_max_proto_version(context_, config_.max_version);
  // The callback keeps this address, so it must point into config_, which lives as long as the
  // bridge, and not into the constructor's argument.
  SSL_CTX_set_session_ticket_cb(context_, pad_ticket, keep_ticket, &config_.ticket_padding);
  listen_fd_ = ::socket(config_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t size = 0;
  if (config_.ipv6) {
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
  if (config_.socket_buffer > 0) {
    // Set on the listening socket so that the accepted one starts with them.
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &config_.socket_buffer, sizeof config_.socket_buffer);
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &config_.socket_buffer, sizeof config_.socket_buffer);
  }
  // The port in `address` is still 0, so the kernel picks a free one and getsockname() reads it
  // back. From listen() on a client can connect, even before accept() is called.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error(std::string("tls bridge: cannot listen on loopback: ") + std::strerror(errno));
  port_ = ntohs(config_.ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                              : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

TlsBridge::~TlsBridge() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  for (int fd : {listen_fd_, fd_})
    if (fd >= 0) ::close(fd);
}

std::string TlsBridge::url(std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(port_) + "/";
}

// Has to follow each OpenSSL call that may seal something; until then the new records are missing
// from held_ and from its counts.
void TlsBridge::collect() {
  BIO* out = SSL_get_wbio(ssl_);
  char chunk[16384];
  int n = 0;
  while ((n = BIO_read(out, chunk, sizeof chunk)) > 0) held_.append(chunk, static_cast<std::size_t>(n));
}

bool TlsBridge::write_out(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd_, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // test process. MSG_DONTWAIT keeps a nearly full socket from blocking past the deadline.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True means that OpenSSL is worth calling again, not that bytes came in; false means the
// deadline, a socket error or the client's end of stream.
bool TlsBridge::pull(Clock::time_point deadline) {
  // Held records go out meanwhile, as far as the socket takes them, so
  // that a peer waiting to write before it reads is never deadlocked.
  for (;;) {
    if (!held_.empty()) {
      const ssize_t n = ::send(fd_, held_.data(), held_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) held_.erase(0, static_cast<std::size_t>(n));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // POLLOUT is asked for only while bytes are held: an idle socket is nearly always writable,
    // and the loop would spin.
    pollfd wait{fd_, static_cast<short>(POLLIN | (held_.empty() ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if ((wait.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
  }
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  BIO_write(SSL_get_rbio(ssl_), chunk, static_cast<int>(n));
  return true;
}

bool TlsBridge::accept(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!wait_for(listen_fd_, POLLIN, deadline)) return false;
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  ssl_ = SSL_new(context_);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Makes an empty read BIO say "try again" instead of end of file, so that OpenSSL reports
  // SSL_ERROR_WANT_READ, on which the loops here call pull().
  BIO_set_mem_eof_return(in, -1);
  // The SSL object now owns both BIOs, and SSL_free() in the destructor releases them.
  SSL_set_bio(ssl_, in, out);
  SSL_set_accept_state(ssl_);
  if (config_.max_fragment != 0) SSL_set_max_send_fragment(ssl_, static_cast<long>(config_.max_fragment));
  SSL_set_msg_callback(ssl_, tls_bridge_on_message);
  SSL_set_msg_callback_arg(ssl_, this);
  for (;;) {
    const int done = SSL_do_handshake(ssl_);
    // Collected and flushed before the result is looked at, so that an alert sealed by a failed
    // handshake still reaches the client.
    collect();
    if (!flush()) return false;
    if (done == 1) break;
    if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !pull(deadline)) return false;
  }
  if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) server_name_ = name;
  for (;;) {
    const auto end = plain_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // `end + 2` keeps the line break of the last header line, and `end + 4` skips the blank line
      // too. With the match at 200, the head is 202 bytes and frames start at 204; bytes that came
      // along with the head stay for read_frame().
      key_ = request_key(std::string_view(plain_).substr(0, end + 2));
      consumed_ = end + 4;
      return true;
    }
    if (!read_plain(deadline)) return false;
  }
}

bool TlsBridge::read_plain(Clock::time_point deadline) {
  for (;;) {
    char chunk[16384];
    std::size_t n = 0;
    const int ok = SSL_read_ex(ssl_, chunk, sizeof chunk, &n);
    // Reading can seal something as well, such as the answer to a KeyUpdate that asks for one;
    // pull() writes it out while it waits.
    collect();
    if (ok == 1) {
      plain_.append(chunk, n);
      return true;
    }
    if (SSL_get_error(ssl_, ok) != SSL_ERROR_WANT_READ) return false;
    if (!pull(deadline)) return false;
  }
}

bool TlsBridge::open() {
  return send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      tandrel::ws::test::expected_accept(key_) + "\r\n\r\n");
}

bool TlsBridge::answer_hello(std::chrono::milliseconds timeout) {
  auto hello = read_frame(timeout);
  return hello && hello->opcode == 0x1 && send(server_frame(0x1, kHelloOk));
}

// Records queued earlier go out first, since TLS numbers records in the order they were sealed.
// Empty plaintext becomes one empty record.
bool TlsBridge::send(std::string_view plaintext) {
  return queue_records(plaintext, plaintext.size()) && flush();
}

std::optional<ClientFrame> TlsBridge::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Parsed afresh on each round, because read_plain() may move plain_'s storage. Several frames
    // from one record come out one per call, without touching the socket.
    if (auto parsed = parse_client_frame(std::string_view(plain_).substr(consumed_))) {
      consumed_ += parsed->second;
      return std::move(parsed->first);
    }
    if (!read_plain(deadline)) return std::nullopt;
  }
}

bool TlsBridge::queue_key_update(bool requested) {
  // This only schedules the message, and SSL_do_handshake() seals it. KeyUpdate exists in TLS 1.3
  // alone, so an older connection gives false.
  if (SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) return false;
  const int done = SSL_do_handshake(ssl_);
  collect();
  return done == 1;
}

bool TlsBridge::queue_ticket() {
  // Scheduled here and sealed by the handshake call, as for a key update. With 3000 bytes of
  // padding and 512-byte fragments, one ticket spans at least six records.
  if (SSL_new_session_ticket(ssl_) != 1) return false;
  const int done = SSL_do_handshake(ssl_);
  collect();
  return done == 1;
}

bool TlsBridge::queue_renegotiation() {
  if (SSL_renegotiate(ssl_) != 1) return false;
  // Sends the HelloRequest, then waits for a ClientHello that never comes.
  SSL_do_handshake(ssl_);
  collect();
  return !held_.empty();
}

bool TlsBridge::queue_records(std::string_view plaintext, std::size_t per_record) {
  if (per_record == 0) {
    std::size_t n = 0;
    const char nothing = 0;
    const bool sealed = SSL_write_ex(ssl_, &nothing, 0, &n) == 1;
    collect();
    return sealed;
  }
  // Each write starts a new record, so 5 bytes at 2 per record give records of 2, 2 and 1. Empty
  // plaintext with a nonzero per_record queues nothing.
  while (!plaintext.empty()) {
    const std::size_t piece = std::min(per_record, plaintext.size());
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, plaintext.data(), piece, &n) != 1) return false;
    collect();
    plaintext.remove_prefix(n);
  }
  return true;
}

// Meaningful while held_ starts at a record boundary; pull() and flush_now() write whatever the
// socket takes and may stop inside a record.
std::size_t TlsBridge::held_records() const {
  std::size_t count = 0;
  for (std::string_view rest = held_; const std::size_t length = first_record(rest); rest.remove_prefix(length))
    ++count;
  return count;
}

bool TlsBridge::flush_records(std::size_t records) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t next = first_record(std::string_view(held_).substr(length));
    if (next == 0) break;
    length += next;
  }
  // The request for everything goes by bytes, not by records, so it does not depend on where held_
  // starts. A smaller count that exceeds what is held stops at the last whole record.
  if (records == SIZE_MAX) length = held_.size();
  const bool written = write_out(std::string_view(held_).substr(0, length), Clock::now() + std::chrono::seconds(10));
  held_.erase(0, length);
  return written;
}

bool TlsBridge::flush_now() {
  while (!held_.empty()) {
    const ssize_t n = ::send(fd_, held_.data(), held_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full socket ends up here too, so callers compare held_bytes() before and after to see
    // whether anything went.
    if (n <= 0) return false;
    held_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

bool TlsBridge::close_notify() {
  // The result is not needed: the client's own close_notify is not awaited.
  SSL_shutdown(ssl_);
  collect();
  return flush();
}

void TlsBridge::end_tcp(bool reset) {
  if (!reset) {
    // A FIN; the socket stays open, so that unread input does not turn the
    // close into a reset.
    ::shutdown(fd_, SHUT_WR);
    return;
  }
  // Lingering for zero seconds makes close() drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since belong to something else.
  fd_ = -1;
}

std::size_t TlsBridge::unread_by_bridge() const {
  int unread = 0;
  // FIONREAD counts what waits in the kernel's receive buffer; ciphertext already handed to the
  // read BIO is not included. Without a connected socket the answer is 0.
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

}  // namespace wsshim_e2e
