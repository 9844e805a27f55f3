#pragma once
// The game-client end of the bench: one UDP socket connected to the shim's
// world port, sending numbered datagrams and reading the echoes.

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>

namespace relaybench {

class UdpClient {
 public:
  static std::expected<UdpClient, std::string> connect_to(std::uint16_t port);
  UdpClient(UdpClient&& other) noexcept;
  UdpClient& operator=(UdpClient&&) = delete;
  ~UdpClient();

  [[nodiscard]] int fd() const { return fd_; }
  // False when the socket had no room for it now.
  bool send(std::span<const std::uint8_t> datagram);
  // The datagram's length, or -1 when none was waiting.
  long receive(std::span<std::uint8_t> into);

 private:
  explicit UdpClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Every datagram starts with its sequence number; the rest is padding.
inline void write_seq(std::span<std::uint8_t> datagram, std::uint64_t seq) {
  std::memcpy(datagram.data(), &seq, sizeof seq);
}
inline std::uint64_t read_seq(std::span<const std::uint8_t> datagram) {
  std::uint64_t seq = 0;
  if (datagram.size() >= sizeof seq) std::memcpy(&seq, datagram.data(), sizeof seq);
  return seq;
}

}  // namespace relaybench
