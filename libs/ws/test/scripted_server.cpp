/*
 * Plays a scripted TCP peer for tests. The builder calls only queue steps; start() sets one
 * deadline and a thread then accepts a client, reads its request head and runs the steps in order
 * until one returns false. What the client sends collects in one buffer, from which the head, the
 * key and the byte counts are taken. No lock guards it, so the script must be complete before
 * start() and the record read after finish() has joined the thread.
 */
#include "ws/test/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace tandrel::ws::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of the request's Sec-WebSocket-Key field, or "".
std::string request_key(std::string_view head) {
  // Lowering changes no lengths, so an offset found in the folded copy also fits the original,
  // from which the value is cut because the key's case matters.
  const std::string folded = lower(head);
  // The leading line break ties the match to the start of a line, so the same text inside another
  // field's value is not taken for the field.
  const std::string name = "\r\nsec-websocket-key:";
  const auto at = folded.find(name);
  if (at == std::string::npos) return {};
  auto begin = at + name.size();
  auto end = head.find("\r\n", begin);
  if (end == std::string::npos) end = head.size();
  while (begin < end && (head[begin] == ' ' || head[begin] == '\t')) ++begin;
  while (end > begin && (head[end - 1] == ' ' || head[end - 1] == '\t')) --end;
  return std::string(head.substr(begin, end - begin));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string expected_accept(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr);
  unsigned char encoded[64] = {};
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

ScriptedServer::ScriptedServer(std::chrono::milliseconds deadline) : deadline_(deadline) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below. As the socket
  // listens from construction on, a client may connect before start().
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0)
    throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
}

ScriptedServer::~ScriptedServer() {
  finish();
  for (int fd : {listen_fd_, client_fd_, wake_fds_[0], wake_fds_[1]})
    if (fd >= 0) ::close(fd);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

ScriptedServer& ScriptedServer::send(std::string bytes, std::size_t chunk, std::chrono::microseconds pause) {
  steps_.push_back([bytes = std::move(bytes), chunk, pause](ScriptedServer& self) {
    std::string out = bytes;
    // Filled in when the step plays, since the key is known only once the head has been read.
    replace_all(out, "{accept}", expected_accept(request_key(self.request_head())));
    if (chunk == 0) return self.write_all(out);
    for (std::size_t at = 0; at < out.size(); at += chunk) {
      if (!self.write_all(std::string_view(out).substr(at, chunk))) return false;
      std::this_thread::sleep_for(pause);
    }
    return true;
  });
  return *this;
}

ScriptedServer& ScriptedServer::reply_101(std::string then) {
  return send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\n\r\n" +
      then);
}

ScriptedServer& ScriptedServer::await_bytes(std::size_t count) {
  steps_.push_back([count](ScriptedServer& self) {
    self.read_until([&] { return self.received_.size() >= self.head_length() + count; });
    // A passed deadline alone does not end the script here; a client's close does, even when the
    // awaited bytes were read along with it.
    return !self.client_closed_;
  });
  return *this;
}

ScriptedServer& ScriptedServer::pause(std::chrono::milliseconds duration) {
  steps_.push_back([duration](ScriptedServer&) {
    std::this_thread::sleep_for(duration);
    return true;
  });
  return *this;
}

ScriptedServer& ScriptedServer::close() {
  closes_ = true;
  steps_.push_back([](ScriptedServer& self) {
    ::shutdown(self.client_fd_, SHUT_WR);
    self.read_until([] { return false; });
    return false;
  });
  return *this;
}

ScriptedServer& ScriptedServer::reset() {
  closes_ = true;
  steps_.push_back([](ScriptedServer& self) {
    // Lingering on with zero seconds makes close() drop unsent data and send a reset instead of a
    // FIN.
    const linger abortive{1, 0};
    ::setsockopt(self.client_fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(self.client_fd_);
    self.client_fd_ = -1;
    return false;
  });
  return *this;
}

void ScriptedServer::start() {
  until_ = Clock::now() + deadline_;
  thread_ = std::thread([this] { run(); });
}

void ScriptedServer::finish() {
  if (!thread_.joinable()) return;
  const char wake = 'w';
  // Wakes the poll in run() that waits for a client. Once one is accepted nothing looks at the
  // pipe, so the script plays on.
  [[maybe_unused]] auto ignored = ::write(wake_fds_[1], &wake, 1);
  thread_.join();
}

std::string ScriptedServer::request_head() const { return received_.substr(0, head_length()); }

std::string ScriptedServer::after_head() const { return received_.substr(head_length()); }

std::size_t ScriptedServer::head_length() const {
  const auto end = received_.find("\r\n\r\n");
  // Without the blank line everything received counts as head, so after_head() is then empty; the
  // 4 covers the terminator's own bytes.
  return end == std::string::npos ? received_.size() : end + 4;
}

void ScriptedServer::run() {
  // Accept, unless finish() says no client is coming.
  pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now());
  // Clamped at 0 because poll() takes a negative timeout as no limit. If a client and the wake
  // byte are both there, the client is served.
  if (::poll(waits, 2, static_cast<int>(std::max<long>(0, left.count()))) <= 0 || (waits[0].revents & POLLIN) == 0)
    return;
  client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_fd_ < 0) return;
  accepted_ = true;
  const int on = 1;
  ::setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a drip leaves write by write
  const auto send_limit = std::chrono::duration_cast<std::chrono::microseconds>(deadline_);
  // Splits microseconds into seconds and the rest: a deadline of 1500 ms gives 1 and 500000. A
  // client that stops reading then makes a blocked send fail instead of stalling the thread.
  const timeval send_timeout{static_cast<time_t>(send_limit.count() / 1000000),
                             static_cast<suseconds_t>(send_limit.count() % 1000000)};
  ::setsockopt(client_fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  if (!read_until([this] { return received_.find("\r\n\r\n") != std::string::npos; })) return;
  for (auto& step : steps_)
    if (!step(*this)) return;
  if (!closes_) read_until([] { return false; });
}

bool ScriptedServer::wait_readable(int fd, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, static_cast<int>(left.count())) > 0;
}

bool ScriptedServer::read_available() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Only an orderly end sets the flag; a reset or other error ends the reading without it.
    if (n == 0) client_closed_ = true;
    return false;
  }
}

bool ScriptedServer::read_until(const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    if (client_fd_ < 0 || !wait_readable(client_fd_, until_)) return false;
    // Bytes taken in just before the end may already meet the condition, so it is asked once more.
    if (!read_available()) return done();
  }
}

bool ScriptedServer::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a write to a connection the client has closed could raise SIGPIPE,
    // which by default kills the test process.
    const ssize_t n = ::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tandrel::ws::test
