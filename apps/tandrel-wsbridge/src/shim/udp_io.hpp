#pragma once
// The UDP steps of the two halves: try first without waiting, wait only
// when the socket has nothing (or no room), and never take a datagram off a
// socket that a cancelled wait was watching.

#include "shim/handles.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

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

struct Send {
  std::size_t sent = 0;
  boost::system::error_code error;
  bool cancelled = false;
};

// Sends one datagram, waiting while the socket cannot take it; stops
// without sending when cancelled during such a wait.
asio::awaitable<Send> send_datagram(const SharedUdpSocket& socket, std::span<const std::uint8_t> bytes,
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
