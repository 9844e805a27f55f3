#include "proxy_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace wsshim_e2e {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStepTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxHead = 64 * 1024;

sockaddr_in ipv4(std::string_view ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(ip).c_str(), &address.sin_addr);
  return address;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = ipv4("127.0.0.1", 0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free TCP port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether something accepts on 127.0.0.1:port within `timeout`.
bool accepts_within(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4("127.0.0.1", port);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::expected<RealProxy, std::string> await_real_proxy(std::expected<Child, std::string> child, std::uint16_t port,
                                                       std::string_view name) {
  if (!child) return std::unexpected(std::string(name) + " did not start: " + child.error());
  if (!accepts_within(port, std::chrono::seconds(5))) {
    Finished gone = child->wait(std::chrono::milliseconds(200));
    return std::unexpected(std::string(name) + " did not listen within 5 s; its output: " + gone.out + gone.err);
  }
  return RealProxy{std::move(*child), port};
}

}  // namespace

bool ProxyLine::wait(short events) {
  const auto deadline = Clock::now() + kStepTimeout;
  while (!stop_ && Clock::now() < deadline) {
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, 50);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

std::optional<std::string> ProxyLine::read_head() {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead || !wait(POLLIN)) return std::nullopt;
    char byte = 0;
    // One byte at a time, so that nothing after the head is taken.
    if (::recv(fd_, &byte, 1, 0) != 1) return std::nullopt;
    head += byte;
  }
  return head;
}

std::optional<std::string> ProxyLine::read_exact(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    if (!wait(POLLIN)) return std::nullopt;
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

bool ProxyLine::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait(POLLOUT)) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ProxyLine::send_in_pieces(std::string_view bytes, std::size_t piece, std::chrono::milliseconds gap) {
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  while (!bytes.empty()) {
    if (!send(bytes.substr(0, piece))) return false;
    bytes.remove_prefix(std::min(piece, bytes.size()));
    if (!bytes.empty()) std::this_thread::sleep_for(gap);
  }
  return true;
}

std::size_t ProxyLine::send_endless(std::string_view line_start, std::size_t limit) {
  if (!send(line_start)) return 0;
  const std::string filler(4096, 'a');
  std::size_t sent = 0;
  while (sent < limit && wait(POLLOUT)) {
    const ssize_t n = ::send(fd_, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void ProxyLine::idle() {
  char buffer[4096];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
  }
}

bool ProxyLine::splice(std::string_view /*host*/, std::uint16_t port, const std::atomic<bool>* cut) {
  const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in from = ipv4(kProxyOutgoingIp, 0);
  const sockaddr_in to = ipv4("127.0.0.1", port);
  if (out < 0 || ::bind(out, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (out >= 0) ::close(out);
    return false;
  }
  char buffer[16384];
  while (!stop_) {
    if (cut != nullptr && *cut) {
      idle();
      break;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {out, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      ended = n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
    }
    if (ended) break;
  }
  ::close(out);
  return true;
}

PlayedProxy::PlayedProxy(Script script) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = ipv4("127.0.0.1", 0);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("played proxy: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, script = std::move(script)] { serve(script); });
}

PlayedProxy::~PlayedProxy() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string PlayedProxy::url(std::string_view scheme, std::string_view user_info) const {
  std::string out = std::string(scheme) + "://";
  if (!user_info.empty()) out += std::string(user_info) + "@";
  return out + "127.0.0.1:" + std::to_string(port_);
}

std::string PlayedProxy::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void PlayedProxy::serve(const Script& script) {
  int fd = -1;
  while (!stop_ && fd < 0) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (fd < 0) return;
  ProxyLine line(fd, stop_);
  std::string result = script(line);
  ::close(fd);
  std::lock_guard lock(mutex_);
  seen_ = std::move(result);
}

PlayedProxy::Script connect_proxy(std::string status_line) {
  return [status_line](ProxyLine& line) -> std::string {
    auto head = line.read_head();
    if (!head) return "no request head";
    if (!line.send(status_line + "\r\n\r\n")) return *head;
    // "CONNECT host:port HTTP/1.1": the port is after the target's last ':'.
    const std::string target = head->substr(8, head->find(' ', 8) - 8);
    const bool opened = status_line.find(" 2") == 8;
    if (opened) line.splice(target, static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
    return *head;
  };
}

PlayedProxy::Script cutting_connect_proxy(std::shared_ptr<const std::atomic<bool>> cut) {
  return [cut](ProxyLine& line) -> std::string {
    auto head = line.read_head();
    if (!head) return "no request head";
    if (!line.send("HTTP/1.1 200 Connection established\r\n\r\n")) return *head;
    const std::string target = head->substr(8, head->find(' ', 8) - 8);
    line.splice(target, static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))), cut.get());
    return *head;
  };
}

PlayedProxy::Script slow_connect_proxy(std::string reply, std::size_t piece, std::chrono::milliseconds gap) {
  return [reply, piece, gap](ProxyLine& line) -> std::string {
    auto head = line.read_head();
    if (!head) return "no request head";
    if (!line.send_in_pieces(reply, piece, gap)) return *head;
    const std::string target = head->substr(8, head->find(' ', 8) - 8);
    line.splice(target, static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
    return *head;
  };
}

PlayedProxy::Script socks5_proxy(std::optional<std::string> user, std::string password) {
  return [user, password](ProxyLine& line) -> std::string {
    auto greeting = line.read_exact(2);
    auto methods = greeting ? line.read_exact(static_cast<std::uint8_t>((*greeting)[1])) : std::nullopt;
    if (!methods) return "no greeting";
    std::string seen = "login ";
    if (user) {
      if (!line.send(std::string("\x05\x02", 2))) return "greeting answer not sent";
      auto head = line.read_exact(2);
      auto name = head ? line.read_exact(static_cast<std::uint8_t>((*head)[1])) : std::nullopt;
      auto length = name ? line.read_exact(1) : std::nullopt;
      auto pass = length ? line.read_exact(static_cast<std::uint8_t>((*length)[0])) : std::nullopt;
      if (!pass) return "no login";
      seen += *name + ":" + *pass;
      const bool good = *name == *user && *pass == password;
      if (!line.send(std::string(good ? "\x01\x00" : "\x01\x01", 2)) || !good) return seen;
    } else if (!line.send(std::string("\x05\x00", 2))) {
      return "greeting answer not sent";
    }
    auto request = line.read_exact(4);
    if (!request) return seen + "; no request";
    std::string host;
    if ((*request)[3] == 1) host = "ipv4 " + line.read_exact(4).value_or("");
    if ((*request)[3] == 4) host = "ipv6 " + line.read_exact(16).value_or("");
    if ((*request)[3] == 3) host = line.read_exact(static_cast<std::uint8_t>(line.read_exact(1).value_or("\0")[0])).value_or("");
    auto port_bytes = line.read_exact(2);
    if (!port_bytes) return seen + "; no port";
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint8_t>((*port_bytes)[0]) << 8 |
                                                 static_cast<std::uint8_t>((*port_bytes)[1]));
    seen += "; connect " + host + ":" + std::to_string(port);
    if (line.send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x02\x00\x00", 10))) line.splice(host, port);
    return seen;
  };
}

std::expected<RealProxy, std::string> start_tinyproxy(const TempDir& dir, std::string_view user,
                                                      std::string_view password) {
  const std::string path = "/usr/bin/tinyproxy";
  if (::access(path.c_str(), X_OK) != 0) return std::unexpected("tinyproxy is not installed (scripts/setup test)");
  const std::uint16_t port = free_tcp_port();
  const std::string config = dir.file("tinyproxy.conf");
  std::ofstream(config) << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "") << "Port " << port
                        << "\nListen 127.0.0.1\nBind " << kProxyOutgoingIp
                        << "\nTimeout 60\nMaxClients 8\nAllow 127.0.0.1\nLogLevel Info\nBasicAuth " << user << " "
                        << password << "\n";
  return await_real_proxy(Child::start(Command{.path = path, .args = {"-d", "-c", config}}), port, "tinyproxy");
}

std::expected<RealProxy, std::string> start_microsocks(std::string_view user, std::string_view password) {
  const std::string path = "/usr/bin/microsocks";
  if (::access(path.c_str(), X_OK) != 0) return std::unexpected("microsocks is not installed (scripts/setup test)");
  const std::uint16_t port = free_tcp_port();
  return await_real_proxy(
      Child::start(Command{.path = path,
                           .args = {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", std::string(user), "-P",
                                    std::string(password), "-b", std::string(kProxyOutgoingIp)}}),
      port, "microsocks");
}

}  // namespace wsshim_e2e
