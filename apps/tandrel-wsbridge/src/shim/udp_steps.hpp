#pragma once
// The UDP side of the two halves, one step each: a datagram from either
// socket for the udp→ws half, one datagram to the game client for the
// ws→udp half.
//
// Each step is a pair: a plain call that does what it can without waiting,
// and a coroutine that waits (or yields the half's turn) and then does it.
// The half calls the second only when the first had nothing, and then,
// either way, checks whether it was torn down meanwhile:
//
//   const Datagram* got = inlets.take_ready();
//   if (!got) got = co_await inlets.wait_and_take();
//   if (turn.torn_down()) ...
//
// so that no coroutine is entered for a datagram that needed no waiting.
// The coroutine waits on Asio operations directly (asio::deferred), not on
// coroutines of their own: a coroutine frame more per wait would outgrow
// Asio's cache of recycled frames and cost an allocation each time.
//
// Not a conditional expression: g++ 12 frees the result of a co_await
// inside one twice.

#include "frame.hpp"
#include "shim/handles.hpp"
#include "shim/turn_budget.hpp"
#include "shim/udp_io.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tandrel_wsbridge::shim {

// How often the inlets ask a socket that had nothing, while the other keeps
// delivering.
inline constexpr unsigned QUIET_RETRY = 8;

// A datagram taken off one of the two sockets, or the error that socket
// reported instead.
struct Datagram {
  boost::system::error_code error;
  // More than frame::MAX_PACKET_BYTES: the datagram was longer, and cut.
  std::size_t size = 0;
  udp::endpoint from;
  // Of the socket it came from.
  std::uint16_t ace_port = 0;
  const char* recv_context = nullptr;
  // The frame, in place: the port prefix, then the datagram's bytes.
  std::span<std::uint8_t> frame;
};

// The udp→ws half's two sockets as one source of datagrams.
class UdpInlets {
 public:
  struct Socket {
    const SharedUdpSocket& socket;
    std::uint16_t ace_port;
    const char* recv_context;  // of a failed receive
  };

  UdpInlets(Turn& turn, Socket login, Socket world);

  // A datagram if either socket has one and the turn goes on; nullptr:
  // call wait_and_take(). Valid until the next take.
  const Datagram* take_ready() {
    ++pass_;
    if (turn_.spend()) {
      must_yield_ = true;
      return nullptr;
    }
    return take_now();
  }

  // Yields the turn, or waits until either socket has something, then takes
  // it; nullptr only when the half was torn down meanwhile.
  asio::awaitable<const Datagram*> wait_and_take();

 private:
  // The port prefix, then room for one byte more than the largest datagram,
  // so that a longer one shows as such instead of being cut.
  using Buffer = std::array<std::uint8_t, frame::PORT_PREFIX_BYTES + frame::MAX_PACKET_BYTES + 1>;

  struct Inlet {
    Socket of;
    Buffer& buffer;
    // Had nothing when last asked.
    bool quiet = false;
  };

  // Either socket may go first, by the coin; when both have data, neither
  // starves. A socket found empty is not asked again until the next wait,
  // which watches both, or every QUIET_RETRY passes, so that a stream on
  // one socket does not cost a failed receive on the other each time.
  const Datagram* take_now() {
    const int first = coin_.flip() ? 0 : 1;
    const bool ask_quiet = pass_ % QUIET_RETRY == 0;
    for (int i : {first, 1 - first}) {
      Inlet& inlet = inlets_[i];
      if (inlet.quiet && !ask_quiet) continue;
      const Receive got = try_receive(inlet.of.socket, std::span(inlet.buffer).subspan(frame::PORT_PREFIX_BYTES));
      if (got.got) {
        taken_ = {got.error, got.size, got.from, inlet.of.ace_port, inlet.of.recv_context,
                  std::span(inlet.buffer).first(frame::PORT_PREFIX_BYTES + got.size)};
        return &taken_;
      }
      inlet.quiet = true;
    }
    return nullptr;
  }

  Turn& turn_;
  std::unique_ptr<std::array<Buffer, 2>> buffers_;
  Inlet inlets_[2];
  std::optional<EitherReadable> either_;
  Coin coin_;
  Datagram taken_;
  // Counts the takes, for QUIET_RETRY.
  unsigned pass_ = 0;
  bool must_yield_ = false;
};

// The ws→udp half's datagrams to the game client.
class UdpSends {
 public:
  explicit UdpSends(Turn& turn) : turn_(turn) {}

  // Sent, or failed, if the socket had room; std::nullopt: call
  // wait_and_send().
  std::optional<Send> send_ready(const SharedUdpSocket& socket, std::span<const std::uint8_t> bytes,
                                 const udp::endpoint& to) const {
    return try_send(socket, bytes, to);
  }

  // Waits for room and sends, as often as it takes. When the half is torn
  // down meanwhile it stops without sending, and what it returns is not to
  // be acted on. `bytes` and `to` must outlive the wait.
  asio::awaitable<Send> wait_and_send(const SharedUdpSocket& socket, std::span<const std::uint8_t> bytes,
                                      const udp::endpoint& to);

 private:
  Turn& turn_;
};

}  // namespace tandrel_wsbridge::shim
