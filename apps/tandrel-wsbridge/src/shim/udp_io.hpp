#pragma once
// The system calls under the UDP steps of the two halves (udp_steps.hpp):
// receives and sends that never wait, and waits for readiness that take
// nothing off a socket, so that a cancelled wait loses no datagram.

#include "shim/handles.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tandrel_wsbridge::shim {

struct Receive {
  bool got = false;  // false: nothing was waiting
  std::size_t size = 0;
  udp::endpoint from;
  boost::system::error_code error;
};

// One receive without waiting.
Receive try_receive(const SharedUdpSocket& socket, std::span<std::uint8_t> into);

// Waits until either socket has a datagram (or an error) to read, or the
// wait is cancelled; the caller checks its cancellation state.
asio::awaitable<void> wait_readable(const SharedUdpSocket& a, const SharedUdpSocket& b);

// The same wait for less: an epoll set holding both sockets, which Asio
// watches as one descriptor, so that one plain wait covers both (instead of
// a group of two waits, one of them cancelled every time).
class EitherReadable {
 public:
  // std::nullopt when the system refuses the set; wait_readable serves then.
  static std::optional<EitherReadable> make(const SharedUdpSocket& a, const SharedUdpSocket& b);

  // Completes once either socket is readable, or when cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return set_.async_wait(asio::posix::descriptor_base::wait_read, std::forward<Token>(token));
  }

 private:
  explicit EitherReadable(asio::posix::stream_descriptor set) : set_(std::move(set)) {}
  asio::posix::stream_descriptor set_;
};

struct Send {
  std::size_t sent = 0;
  boost::system::error_code error;
};

// One send without waiting; std::nullopt when the socket has no room now.
std::optional<Send> try_send(const SharedUdpSocket& socket, std::span<const std::uint8_t> bytes,
                             const udp::endpoint& to);

// A small generator for the coin that decides which socket is tried first.
class Coin {
 public:
  Coin();
  bool flip() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return (state_ >> 32) & 1;
  }

 private:
  std::uint64_t state_;
};

}  // namespace tandrel_wsbridge::shim
