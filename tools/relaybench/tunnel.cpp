/*
 * Plays a small CONNECT proxy on a loopback port that the kernel picks. One thread accepts a
 * client, reads the port from its request, connects to that port on loopback and copies bytes both
 * ways until either side ends, then goes back to accepting. Waits for input are polls of 100 ms,
 * so that the thread keeps looking at the stop flag the destructor sets.
 */
#include "tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace relaybench {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The CONNECT head, a byte at a time so that nothing after it is taken;
// its target's port, or 0.
std::uint16_t read_connect(int fd, const std::atomic<bool>& stop) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) != 1) return 0;
    head += byte;
  }
  const auto space = head.find(' ', 8);
  if (!head.starts_with("CONNECT ") || space == std::string::npos) return 0;
  const std::string target = head.substr(8, space - 8);
  return static_cast<std::uint16_t>(std::atoi(target.c_str() + target.rfind(':') + 1));
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Without this, small writes could be held back to be merged, which would add delay to the
  // tunnel.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

bool proxy_wanted() {
  const char* value = std::getenv("RELAYBENCH_PROXY");
  return value != nullptr && std::string_view(value) == "connect";
}

std::expected<std::unique_ptr<ConnectTunnel>, std::string> ConnectTunnel::start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the kernel choose, and getsockname then overwrites the address with the
  // real port.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("tunnel listen: ") + std::strerror(errno));
  }
  // The object takes over the listening socket. It lives behind a pointer because its thread holds
  // `this`, so it must not move.
  return std::unique_ptr<ConnectTunnel>(new ConnectTunnel(fd, ntohs(address.sin_port)));
}

ConnectTunnel::ConnectTunnel(int listener, std::uint16_t port) : listener_(listener), port_(port) {
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the listener is closed, so it never polls a descriptor that is
// closed or reused for something else.
ConnectTunnel::~ConnectTunnel() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string ConnectTunnel::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectTunnel::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Runs until the tunnel ends; other clients wait in the listen backlog meanwhile. The client
    // socket stays open for the close below, while carry closes the bridge's itself.
    carry(client);
    ::close(client);
  }
}

// One tunnel at a time: a run has one shim.
void ConnectTunnel::carry(int client) {
  const std::uint16_t port = read_connect(client, stop_);
  const int bridge = port == 0 ? -1 : connect_loopback(port);
  const std::string_view reply = bridge < 0 ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
  if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()) || bridge < 0) {
    if (bridge >= 0) ::close(bridge);
    return;
  }
  static thread_local char buffer[1 << 16];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {bridge, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      // A hang-up or error sets revents even without POLLIN; the recv below then reports it and
      // ends the tunnel.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      // Blocking sends: the tunnel passes a full socket's back-pressure on.
      for (ssize_t sent = 0; sent < n && !ended;) {
        // 1 - i picks the other socket. A send may take only part: of 1000 bytes, 600 may go first
        // and the loop then sends the remaining 400.
        const ssize_t w = ::send(p[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        ended = w <= 0;
        sent += w > 0 ? w : 0;
      }
    }
    if (ended) break;
  }
  ::close(bridge);
}

}  // namespace relaybench
