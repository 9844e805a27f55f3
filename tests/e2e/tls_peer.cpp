/*
 * Accepts a single loopback connection on a background thread and keeps a record of it that a test
 * can copy or block on. The constructor loads the credentials, binds the socket and makes the stop
 * pipe before it starts the thread, which accepts, goes through serve_tls or serve_silent and then
 * marks the record done. The thread changes the record through update, under mutex_. Its waits go
 * through wait_for, so one byte in the stop pipe ends them, and the destructor relies on that to
 * join before it closes the descriptors.
 */
#include "tls_peer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace wsshim_e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kReadLimit = std::chrono::seconds(10);
// A silent peer outlives any client's handshake deadline; the destructor
// ends it sooner.
constexpr auto kSilentLimit = std::chrono::minutes(10);

// OpenSSL's reasons, emptying its (per-thread) error queue.
std::string ssl_errors() {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so two entries
  // come out as "first; second".
  while (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

std::string failure_text(int error) {
  switch (error) {
    case SSL_ERROR_SSL:
      return ssl_errors();
    case SSL_ERROR_SYSCALL:
      // errno can be trusted here because drive zeroes it before each SSL call: still 0 means the
      // socket ended without a system error.
      return errno != 0 ? std::strerror(errno) : "the client closed the connection";
    case SSL_ERROR_ZERO_RETURN:
      return "the client sent close_notify";
    default:
      return "SSL error " + std::to_string(error);
  }
}

// Waits until `fd` is ready for `events`: false at the deadline or once the
// stop pipe is written to.
bool wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    // Computed again on each pass, so a poll cut short by a signal does not restart the full wait.
    // The cast truncates: less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // The stop pipe wins even when `fd` is ready at the same moment, so a busy client cannot delay
    // the destructor.
    if (ready <= 0 || fds[1].revents != 0) return false;
    return true;  // readiness, or an error the next call reports
  }
}

// The SNI name lands in the string that the connection's app data points
// at, as the ClientHello is read: it is known even when the handshake then
// fails.
int note_server_name(SSL* ssl, int*, void*) {
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    *static_cast<std::string*>(SSL_get_app_data(ssl)) = name;
  // The same answer with or without a name: the handshake goes on with the one certificate
  // whatever the client asked for.
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsPeer::TlsPeer(TlsPeerConfig config) : config_(std::move(config)) {
  // Either path selects TLS. With just one of them set, loading fails and the constructor throws
  // instead of quietly becoming a silent peer.
  if (!config_.cert.empty() || !config_.key.empty()) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Stored before the checks so that close_all can free it: the destructor does not run when the
    // constructor throws.
    context_ = context;
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, config_.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, config_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
      const std::string reasons = ssl_errors();
      close_all();
      throw std::runtime_error("tls peer: cannot load " + config_.cert.string() + " and " + config_.key.string() +
                               ": " + reasons);
    }
    if (config_.max_version != 0) {
      // With TLS1_1_VERSION the range becomes TLS 1.0 to 1.1; from TLS1_2_VERSION up only the
      // ceiling changes.
      if (config_.max_version < TLS1_2_VERSION) {
        SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
        SSL_CTX_set_security_level(context, 0);
      }
      SSL_CTX_set_max_proto_version(context, config_.max_version);
    }
    SSL_CTX_set_tlsext_servername_callback(context, note_server_name);
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port. getsockname then writes the chosen one into
  // this same struct, in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stop_fds_, O_CLOEXEC) != 0) {
    // Copied before close_all, whose close calls may overwrite errno.
    const std::string reason = std::strerror(errno);
    close_all();
    throw std::runtime_error("tls peer: cannot listen on 127.0.0.1: " + reason);
  }
  port_ = ntohs(address.sin_port);
  // Started last: the thread uses the descriptors and context_ set above, and a throw with a
  // joinable std::thread member would terminate the program.
  thread_ = std::thread([this] { run(); });
}

TlsPeer::~TlsPeer() {
  if (thread_.joinable()) {
    // The byte is never read back, so the pipe stays readable and ends later waits as well as the
    // one in progress.
    const char stop = 's';
    (void)!::write(stop_fds_[1], &stop, 1);
    thread_.join();
  }
  close_all();
}

// Also cleans up a half-built peer: descriptors still at -1 are skipped and SSL_CTX_free accepts
// null. Must not run beside the thread, which uses the same members.
void TlsPeer::close_all() {
  for (int* fd : {&listen_fd_, &stop_fds_[0], &stop_fds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  SSL_CTX_free(context_);
  context_ = nullptr;
}

std::string TlsPeer::url(std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(port_) + "/";
}

TlsPeerRecord TlsPeer::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::optional<TlsPeerRecord> TlsPeer::wait(const std::function<bool(const TlsPeerRecord&)>& until,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `until` runs with mutex_ held, so it must not call record() or wait() on this peer. It is
  // tested before sleeping, so a condition that already holds returns at once.
  if (!changed_.wait_for(lock, timeout, [&] { return until(record_); })) return std::nullopt;
  return record_;
}

std::optional<TlsPeerRecord> TlsPeer::wait_done(std::chrono::milliseconds timeout) const {
  return wait([](const TlsPeerRecord& record) { return record.done; }, timeout);
}

void TlsPeer::update(const std::function<void(TlsPeerRecord&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(record_);
  }
  changed_.notify_all();
}

void TlsPeer::run() {
  // A write to a client that has left must fail with EPIPE instead of
  // killing the test; the signal is per thread for a failed write.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  // A stop, or ten minutes with no client, leaves `done` false, so wait_done then gives nullopt at
  // its timeout.
  if (!wait_for(listen_fd_, POLLIN, stop_fds_[0], Clock::now() + kSilentLimit)) return;
  // Non-blocking, so that OpenSSL hands control back and the waiting happens in wait_for, where
  // the stop pipe is seen.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // One connection only: a second attempt is refused rather than queued.
  ::close(listen_fd_);
  // Keeps close_all from closing this number again, when it may already belong to another
  // descriptor.
  listen_fd_ = -1;
  update([](TlsPeerRecord& record) { record.connected = true; });
  if (context_ != nullptr)
    serve_tls(fd);
  else
    serve_silent(fd);
  ::close(fd);
  update([](TlsPeerRecord& record) { record.done = true; });
}

void TlsPeer::serve_silent(int fd) {
  const auto deadline = Clock::now() + kSilentLimit;
  char discard[4096];
  while (wait_for(fd, POLLIN, stop_fds_[0], deadline)) {
    const auto got = ::read(fd, discard, sizeof discard);
    // 0 is the client's orderly close; EAGAIN and EINTR only mean polling again.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

void TlsPeer::serve_tls(int fd) {
  SSL* ssl = SSL_new(context_);
  std::string server_name;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    const std::string reasons = ssl_errors();
    update([&](TlsPeerRecord& record) { record.handshake_error = "SSL_new: " + reasons; });
    SSL_free(ssl);
    return;
  }
  SSL_set_app_data(ssl, &server_name);

  // Runs one SSL call to completion over the non-blocking socket: its
  // result, or 0 with `error` set.
  std::string error;
  const auto drive = [&](Clock::time_point deadline, auto call) -> int {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // would make this one look failed.
      ERR_clear_error();
      errno = 0;
      const int result = call();
      if (result > 0) return result;
      const int code = SSL_get_error(ssl, result);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // Follows what OpenSSL asks for, not the direction of the call: SSL_read can need the
        // socket writable. A stop also makes wait_for return false, so it is reported as "timed
        // out" too.
        if (wait_for(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop_fds_[0], deadline)) continue;
        error = "timed out";
      } else {
        error = failure_text(code);
      }
      return 0;
    }
  };

  const bool ok = drive(Clock::now() + kHandshakeLimit, [&] { return SSL_accept(ssl); }) > 0;
  // One update for all four fields, so a waiter never sees handshake_ok without its version. The
  // name is stored after a failure too.
  update([&](TlsPeerRecord& record) {
    record.handshake_ok = ok;
    record.handshake_error = ok ? "" : error;
    record.version = ok ? SSL_version(ssl) : 0;
    record.server_name = server_name;
  });
  if (ok) {
    // One deadline for the whole request head, so a client that sends a byte at a time cannot
    // stretch the ten seconds.
    const auto deadline = Clock::now() + kReadLimit;
    char buffer[4096];
    bool head_complete = false;
    while (!head_complete) {
      const int got = drive(deadline, [&] { return SSL_read(ssl, buffer, sizeof buffer); });
      if (got <= 0) break;
      update([&](TlsPeerRecord& record) {
        record.received.append(buffer, static_cast<std::size_t>(got));
        // Searches everything received so far, which finds an end split over two reads, such as
        // "\r\n" closing one and "\r\n" opening the next.
        head_complete = record.received.find("\r\n\r\n") != std::string::npos;
      });
    }
    // One close_notify, not waiting for the client's.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace wsshim_e2e
