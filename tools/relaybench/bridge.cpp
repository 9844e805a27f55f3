/*
 * Runs the server end of one loopback WebSocket connection, from the listening socket through the
 * opening exchange to framed traffic in both directions. Setup is a small state machine: each
 * open_step call accepts, advances the TLS handshake or reads, and hands what it read to
 * answer_upgrade and then answer_hello, which sets connection_ready_. Input gathers in the first
 * filled_ bytes of input_, where parse unmasks whole frames in place and its callers move the
 * remainder to the front. Output is appended to output_ by the queue methods and reaches the
 * socket when flush is called, with output_pos_ marking how far it got. Once ssl_ is set, reads
 * and writes go through the TLS session instead of the bare socket.
 */
#include "bridge.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#if RELAYBENCH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace relaybench {

namespace {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// True also for a hangup or socket error, which poll reports unasked, so the read or write that
// follows gets to name the failure. A timeout and an interrupted poll both give false, which
// callers take as nothing having happened yet.
bool wait_for(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Header names compare without regard to case, so they are folded first. The lambda takes unsigned
// char because std::tolower is undefined for negative char values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// base64(SHA-1(key + GUID)), as the server side of RFC 6455 computes it.
std::string accept_for(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // The 20-byte digest becomes 4 * ((20 + 2) / 3) = 28 characters of base64. The extra byte holds
  // the NUL that EVP_EncodeBlock appends and leaves out of the length it returns.
  unsigned char text[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

#if RELAYBENCH_TLS
// TLS records go out in writes of at most this much plaintext.
constexpr std::size_t TLS_WRITE_CHUNK = 64 * 1024;

// OpenSSL's reason for the last error, which empties the thread's queue.
std::string tls_reason() {
  // The code has to be fetched before the queue is cleared. Clearing matters because SSL_get_error
  // looks at this queue, and an old entry would make a later call that merely has to wait look
  // like a failure.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}
#endif

// The result is a view into the caller's text, so it must be copied if it is to outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The descriptors and the session are taken out of `other`, so that its destructor closes and
// frees nothing that now belongs here. tls_ctx_ is simply copied, since neither object owns it.
Bridge::Bridge(Bridge&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      conn_(std::exchange(other.conn_, -1)),
      port_(other.port_),
      upgraded_(other.upgraded_),
      connection_ready_(other.connection_ready_),
      accepted_at_(other.accepted_at_),
      open_ms_(other.open_ms_),
      tls_ctx_(other.tls_ctx_),
      ssl_(std::exchange(other.ssl_, nullptr)),
      tls_open_(other.tls_open_),
      tls_write_len_(other.tls_write_len_),
      input_(std::move(other.input_)),
      filled_(other.filled_),
      output_(std::move(other.output_)),
      output_pos_(other.output_pos_) {}

Bridge::~Bridge() {
#if RELAYBENCH_TLS
  // The session goes before its descriptor. SSL_set_fd leaves the descriptor with the caller, so
  // SSL_free does not close it and conn_ still needs its own close.
  if (ssl_ != nullptr) SSL_free(ssl_);
#endif
  if (conn_ >= 0) ::close(conn_);
  if (listener_ >= 0) ::close(listener_);
}

std::expected<Bridge, std::string> Bridge::listen(ssl_ctx_st* tls) {
  Bridge bridge;
#if RELAYBENCH_TLS
  bridge.tls_ctx_ = tls;
#else
  if (tls != nullptr) return std::unexpected("this relaybench was built without WSSHIM_TLS");
#endif
  bridge.listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (bridge.listener_ < 0) return std::unexpected(errno_text("bridge socket"));
  // The zeroed address leaves the port at 0, which makes bind pick a free one. The getsockname
  // call further down reads back which port that was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(bridge.listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errno_text("bridge bind"));
  if (::listen(bridge.listener_, 1) != 0) return std::unexpected(errno_text("bridge listen"));
  socklen_t len = sizeof addr;
  ::getsockname(bridge.listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  bridge.port_ = ntohs(addr.sin_port);
  return bridge;
}

// Does at most one stage per call and returns success even when nothing moved, so success only
// means "not failed"; open() looks at connection_ready_ to learn whether it is finished.
Status Bridge::open_step(std::chrono::milliseconds wait) {
  if (conn_ < 0) {
    if (!wait_for(listener_, POLLIN, wait)) return {};
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The listener does not block, so a connection that vanished between poll and accept shows up
    // as EAGAIN. conn_ is then still negative and the next call waits for another one.
    if (conn_ < 0) return errno == EAGAIN ? Status{} : std::unexpected(errno_text("bridge accept"));
    const int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_at_ = std::chrono::steady_clock::now();
#if RELAYBENCH_TLS
    if (tls_ctx_ != nullptr) {
      ssl_ = SSL_new(tls_ctx_);
      // On failure ssl_ stays set if it was created, and the destructor frees it.
      if (ssl_ == nullptr || SSL_set_fd(ssl_, conn_) != 1) return std::unexpected("bridge TLS: " + tls_reason());
      SSL_set_accept_state(ssl_);
    }
#endif
    return {};
  }
#if RELAYBENCH_TLS
  if (ssl_ != nullptr && !tls_open_) return tls_handshake_step(wait);
  // poll sees only the socket. Bytes the session has already taken from it would not wake the
  // wait, so they are read without polling.
  if (!(ssl_ != nullptr && tls_buffered()) && !wait_for(conn_, POLLIN, wait)) return {};
#else
  if (!wait_for(conn_, POLLIN, wait)) return {};
#endif
  if (auto got = read_more(); !got) return got;
  // Both answer methods leave input_ alone when it holds only part of what they need, so the next
  // read adds to it and they start again from the front.
  return upgraded_ ? answer_hello() : answer_upgrade();
}

Status Bridge::answer_upgrade() {
  const std::string_view text(reinterpret_cast<const char*>(input_.data()), filled_);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};  // not all of it yet
  std::string key;
  // `pos` stands on the CRLF before a header line and `next` on the one after it. For "GET /
  // HTTP/1.1\r\nA: b\r\n\r\n" the first CRLF is at 14, the line covers 16 to 19, and `next` is 20,
  // which equals `end` and stops the loop. `next` is always found, because `end` itself starts
  // with a CRLF. If the key header is repeated, the last one counts.
  for (std::size_t pos = text.find("\r\n"); pos < end;) {
    const std::size_t next = text.find("\r\n", pos + 2);
    const std::string_view line = text.substr(pos + 2, next - pos - 2);
    if (const auto colon = line.find(':');
        colon != std::string_view::npos && lower(line.substr(0, colon)) == "sec-websocket-key") {
      key = trim(line.substr(colon + 1));
    }
    pos = next;
  }
  if (key.empty()) return std::unexpected("the shim's upgrade request has no Sec-WebSocket-Key");

  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n";
  output_.insert(output_.end(), reply.begin(), reply.end());
  // Bytes after the blank line already belong to the WebSocket stream and must start at the front
  // for parse. The move overwrites what `text` views, which is harmless only because `key` is a
  // copy.
  const std::size_t head = end + 4;
  std::memmove(input_.data(), input_.data() + head, filled_ - head);
  filled_ -= head;
  upgraded_ = true;
  // Up to 100 rounds of at most 10 ms each, so a socket that takes nothing holds this up for about
  // a second.
  for (int i = 0; i < 100 && output_pending(); ++i) {
    if (auto done = flush(); !done) return std::unexpected(done.error());
    if (output_pending()) wait_for(conn_, POLLOUT, std::chrono::milliseconds(10));
  }
  if (output_pending()) return std::unexpected("could not write the upgrade reply");
  // The hello may have come in the same read as the upgrade request. Its bytes have left the
  // socket, so waiting for more input could wait in vain while the shim waits for its answer.
  return filled_ > 0 ? answer_hello() : Status{};
}

Status Bridge::answer_hello() {
  Frame frame;
  const std::size_t used = parse(std::span(input_).first(filled_), frame);
  // Parsing again later is fine, since parse changes nothing in a frame that is still incomplete.
  if (used == 0) return {};
  if (frame.opcode != 0x1) return std::unexpected("the shim's first message is not text");
  // Frames that followed the hello are kept for the first pump. The hello's text is not examined;
  // any complete text frame is accepted.
  std::memmove(input_.data(), input_.data() + used, filled_ - used);
  filled_ -= used;

  constexpr std::string_view accepted = R"({"v":1,"ok":true})";
  queue_frame(0x1, std::span(reinterpret_cast<const std::uint8_t*>(accepted.data()), accepted.size()));
  for (int i = 0; i < 100 && output_pending(); ++i) {
    if (auto done = flush(); !done) return std::unexpected(done.error());
    if (output_pending()) wait_for(conn_, POLLOUT, std::chrono::milliseconds(10));
  }
  if (output_pending()) return std::unexpected("could not write the hello reply");
  connection_ready_ = true;
  open_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - accepted_at_).count();
  return {};
}

std::expected<void, std::string> Bridge::read_more() {
#if RELAYBENCH_TLS
  if (ssl_ != nullptr) return tls_read_more();
#endif
  // Callers take whole frames out after each read, so a full buffer holds the start of one that
  // cannot fit in its 1 MiB. Without this check recv would be asked for 0 bytes, return 0 and be
  // mistaken for a closed connection.
  if (filled_ == input_.size()) return std::unexpected("a frame from the shim is larger than the bridge's buffer");
  const ssize_t n = ::recv(conn_, input_.data() + filled_, input_.size() - filled_, 0);
  if (n > 0) {
    filled_ += static_cast<std::size_t>(n);
    return {};
  }
  if (n == 0) return std::unexpected("the shim closed the bridge connection");
  // Having nothing to read is a success that leaves filled_ as it was.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  return std::unexpected(errno_text("bridge read"));
}

std::size_t Bridge::parse(std::span<std::uint8_t> bytes, Frame& frame) {
  if (bytes.size() < 2) return 0;
  frame.opcode = bytes[0] & 0x0F;
  const bool masked = (bytes[1] & 0x80) != 0;
  // Values up to 125 are the length itself; 126 and 127 announce a big-endian length in the next 2
  // or 8 bytes. For example 126, 0x01, 0x2C gives (1 << 8) | 44 = 300, with a header of 4 bytes,
  // or 8 with the mask key.
  std::size_t length = bytes[1] & 0x7F;
  std::size_t head = 2;
  if (length == 126) {
    if (bytes.size() < 4) return 0;
    length = (std::size_t{bytes[2]} << 8) | bytes[3];
    head = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return 0;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    head = 10;
  }
  const std::size_t key_at = head;
  if (masked) head += 4;
  // The header test comes first so that the subtraction cannot wrap, and subtracting avoids the
  // overflow that head + length could have with a 64-bit length. Returning before the payload is
  // touched matters too: XOR undoes itself, so a frame must be unmasked exactly once.
  if (bytes.size() < head || bytes.size() - head < length) return 0;

  frame.payload = bytes.data() + head;
  frame.length = length;
  if (masked) {
    const std::uint8_t* key = bytes.data() + key_at;
    for (std::size_t i = 0; i < length; ++i) frame.payload[i] ^= key[i & 3];
  }
  return head + length;
}

void Bridge::queue_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin) {
  // The buffer is reset only when all of it has been written; otherwise the new frame goes behind
  // the unsent bytes and frames keep their order.
  if (output_pos_ == output_.size()) {
    output_.clear();
    output_pos_ = 0;
  }
  const std::size_t n = payload.size();
  output_.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
  // The shortest length form that fits is used: 125 takes one byte, 300 becomes 126, 0x01, 0x2C,
  // and 65536 becomes 127 followed by eight bytes, highest first.
  if (n <= 125) {
    output_.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    output_.push_back(126);
    output_.push_back(static_cast<std::uint8_t>(n >> 8));
    output_.push_back(static_cast<std::uint8_t>(n));
  } else {
    output_.push_back(127);
    for (int i = 7; i >= 0; --i) output_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  output_.insert(output_.end(), payload.begin(), payload.end());
}

void Bridge::queue_binary(std::span<const std::uint8_t> payload) { queue_frame(0x2, payload); }

void Bridge::queue_fragment(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin) {
  queue_frame(opcode, payload, fin);
}

void Bridge::queue_empty_continuations(std::size_t n) {
  // This bypasses queue_frame to add all the frames in a single insert, so it has to do the same
  // reset itself.
  if (output_pos_ == output_.size()) {
    output_.clear();
    output_pos_ = 0;
  }
  output_.insert(output_.end(), 2 * n, std::uint8_t{0});
}

void Bridge::queue_ping(std::span<const std::uint8_t> payload) {
  // A control frame carries at most 125 bytes.
  queue_frame(0x9, payload.first(std::min<std::size_t>(payload.size(), 125)));
}

int Bridge::set_buffer(int option, int bytes) {
  int granted = 0;
  socklen_t size = sizeof granted;
  if (::setsockopt(conn_, SOL_SOCKET, option, &bytes, sizeof bytes) != 0 ||
      ::getsockopt(conn_, SOL_SOCKET, option, &granted, &size) != 0)
    return -1;
  return granted;
}

long Bridge::unread_by_shim() const {
  // On loopback a segment is acknowledged once it is in the shim's receive
  // queue, so what is still ours and what waits there are added up; the
  // latter is rx_queue in /proc/net/tcp, for the shim's end of the pair.
  int ours = 0;
  // SIOCOUTQ counts bytes not yet acknowledged, sent or not. Like the table below it counts what
  // is on the socket, so under TLS the sum is of encrypted bytes, record overhead included.
  if (::ioctl(conn_, SIOCOUTQ, &ours) != 0) return -1;
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t len = sizeof local;
  if (::getsockname(conn_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  len = sizeof peer;
  if (::getpeername(conn_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  // The table prints ports as four upper-case hex digits, so 8080 is matched as ":1F90 ". The
  // shim's row has our peer port as its local one, hence the swapped order; our own row has them
  // the other way round and does not match.
  const std::string theirs = fmt::format(":{:04X} ", ntohs(peer.sin_port));
  const std::string to_us = fmt::format(":{:04X} ", ntohs(local.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    // "sl local rem st tx_queue:rx_queue ...", addresses as HEXIP:HEXPORT.
    std::istringstream fields(line);
    std::string sl, from, to, state, queues;
    if (!(fields >> sl >> from >> to >> state >> queues)) continue;
    if ((from + " ").ends_with(theirs) && (to + " ").ends_with(to_us)) {
      const auto colon = queues.find(':');
      if (colon == std::string::npos) return -1;
      // The part after the colon is hexadecimal: "00000000:00000200" with 1000 bytes of ours gives
      // 1000 + 512 = 1512.
      return ours + std::stol(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return -1;
}

void Bridge::queue_close() {
  const std::uint8_t normal[2] = {0x03, 0xE8};  // 1000
  queue_frame(0x8, normal);
}

std::expected<bool, std::string> Bridge::flush() {
#if RELAYBENCH_TLS
  if (ssl_ != nullptr) return tls_flush();
#endif
  while (output_pos_ < output_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the whole process.
    const ssize_t n = ::send(conn_, output_.data() + output_pos_, output_.size() - output_pos_, MSG_NOSIGNAL);
    if (n > 0) {
      output_pos_ += static_cast<std::size_t>(n);
      continue;
    }
    // output_pos_ keeps its place, so the next flush goes on with the first unsent byte.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(errno_text("bridge write"));
  }
  output_.clear();
  output_pos_ = 0;
  return true;
}

std::string Bridge::transport() const {
#if RELAYBENCH_TLS
  // The session exists only once a connection is accepted, and its version and cipher are settled
  // by the handshake, so ask after open() has succeeded.
  if (ssl_ != nullptr) return fmt::format("wss:// ({}, {})", SSL_get_version(ssl_), SSL_get_cipher_name(ssl_));
#endif
  return "ws://";
}

#if RELAYBENCH_TLS
Status Bridge::tls_handshake_step(std::chrono::milliseconds wait) {
  const int done = SSL_do_handshake(ssl_);
  if (done == 1) {
    tls_open_ = true;
    return {};
  }
  // Either direction can hold up a handshake, so the wait is for the one OpenSSL names. The
  // outcome of the wait is ignored, as the next step simply tries the handshake again.
  switch (SSL_get_error(ssl_, done)) {
    case SSL_ERROR_WANT_READ: wait_for(conn_, POLLIN, wait); return {};
    case SSL_ERROR_WANT_WRITE: wait_for(conn_, POLLOUT, wait); return {};
    default: return std::unexpected("bridge TLS handshake: " + tls_reason());
  }
}

// SSL_has_pending also counts bytes taken from the socket but not yet decrypted, so true does not
// promise that a read will yield data.
bool Bridge::tls_buffered() const { return SSL_has_pending(ssl_) == 1; }

std::expected<void, std::string> Bridge::tls_read_more() {
  // Records until the session has nothing buffered: one read() of the
  // socket per call, as on the plain path, unless a record was cut short.
  for (;;) {
    if (filled_ == input_.size()) {
      if (tls_buffered()) return {};  // pump_frames comes back once it has made room
      return std::unexpected("a frame from the shim is larger than the bridge's buffer");
    }
    std::size_t n = 0;
    const int ok = SSL_read_ex(ssl_, input_.data() + filled_, input_.size() - filled_, &n);
    if (ok == 1) {
      filled_ += n;
      if (!tls_buffered()) return {};
      continue;
    }
    switch (SSL_get_error(ssl_, ok)) {
      // A read may also have to write, for instance to answer a key update, so both cases just
      // mean "try later".
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: return {};
      case SSL_ERROR_ZERO_RETURN:
      case SSL_ERROR_SYSCALL: ERR_clear_error(); return std::unexpected("the shim closed the bridge connection");
      default: {
        const std::string reason = tls_reason();
        // A peer that drops the connection without a TLS close notice can surface as a protocol
        // error whose reason mentions "eof"; it is reported like an ordinary close.
        if (reason.find("eof") != std::string::npos) return std::unexpected("the shim closed the bridge connection");
        return std::unexpected("bridge TLS read: " + reason);
      }
    }
  }
}

std::expected<bool, std::string> Bridge::tls_flush() {
  // With 200,000 bytes queued this makes three writes of 65,536 and a last one of 3,392.
  while (output_pos_ < output_.size()) {
    // A write that had to wait is retried with the same length, as OpenSSL requires.
    const std::size_t len =
        tls_write_len_ != 0 ? tls_write_len_ : std::min(output_.size() - output_pos_, TLS_WRITE_CHUNK);
    std::size_t n = 0;
    const int ok = SSL_write_ex(ssl_, output_.data() + output_pos_, len, &n);
    if (ok == 1) {
      tls_write_len_ = 0;
      output_pos_ += n;
      continue;
    }
    switch (SSL_get_error(ssl_, ok)) {
      case SSL_ERROR_WANT_WRITE:
      // Suppose the last 3,392 bytes have to wait and another 1,000 are queued meanwhile:
      // computing the length afresh would give 4,392, so the old one is remembered. Zero means
      // that no write is waiting.
      case SSL_ERROR_WANT_READ: tls_write_len_ = len; return false;
      default: return std::unexpected("bridge TLS write: " + tls_reason());
    }
  }
  output_.clear();
  output_pos_ = 0;
  return true;
}
#endif

std::expected<std::size_t, std::string> Bridge::send_key_updates(std::size_t n) {
#if RELAYBENCH_TLS
  if (ssl_ == nullptr) return std::unexpected("key updates need a wss:// bridge (--tls)");
  std::size_t sent = 0;
  while (sent < n) {
    // Refused while one is still being written; then that one goes on.
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    // SSL_key_update only schedules the message; this call writes it, straight to the socket and
    // not by way of output_.
    const int done = SSL_do_handshake(ssl_);
    if (done == 1) {
      ++sent;
      continue;
    }
    const int error = SSL_get_error(ssl_, done);
    // The update that did not fit stays in the session and is not counted; the next call carries
    // on with it.
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
    return std::unexpected("bridge TLS key update: " + tls_reason());
  }
  return sent;
#else
  (void)n;
  return std::unexpected("this relaybench was built without WSSHIM_TLS");
#endif
}

}  // namespace relaybench
