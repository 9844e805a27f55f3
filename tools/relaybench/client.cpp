#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace relaybench {

std::expected<UdpClient, std::string> UdpClient::connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("client socket: ") + std::strerror(errno));
  UdpClient client(fd);
  // Room for a whole window of echoes; the system caps what it grants.
  const int bytes = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string("client connect: ") + std::strerror(errno));
  return client;
}

UdpClient::UdpClient(UdpClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpClient::~UdpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpClient::send(std::span<const std::uint8_t> datagram) {
  // A refused datagram (the shim's port not yet bound) counts as sent and
  // lost, like one dropped by a full queue.
  const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

long UdpClient::receive(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    if (errno == EINTR) continue;
    // ECONNREFUSED from an earlier send: nothing to read, go on.
    return -1;
  }
}

}  // namespace relaybench
