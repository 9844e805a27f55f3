/*
 * Holds the waiting halves of the UDP steps, entered when the plain calls had nothing. Both loop,
 * because readiness is only a hint and the attempt after it may still come up empty. After each
 * suspension they check for teardown before touching a socket again.
 */
#include "shim/udp_steps.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

#include <utility>

namespace tandrel_wsbridge::shim {

// The inlets refer into the buffers, so buffers_ must stay declared before inlets_.
UdpInlets::UdpInlets(Turn& turn, Socket login, Socket world)
    : turn_(turn),
      buffers_(std::make_unique<std::array<Buffer, 2>>()),
      inlets_{{login, (*buffers_)[0]}, {world, (*buffers_)[1]}},
      either_(EitherReadable::make(login.socket, world.socket)) {}

asio::awaitable<const Datagram*> UdpInlets::wait_and_take() {
  for (;;) {
    if (std::exchange(must_yield_, false)) {
      co_await yield_turn();
      if (turn_.torn_down()) co_return nullptr;
      if (const Datagram* got = take_now()) co_return got;
    }
    if (either_) {
      co_await either_->async_wait(asio::as_tuple(asio::deferred));
    } else {
      co_await wait_readable(inlets_[0].of.socket, inlets_[1].of.socket);
    }
    if (turn_.torn_down()) co_return nullptr;
    // The wait covered both sockets; a mark left set could make the take skip the one that just
    // became readable.
    inlets_[0].quiet = inlets_[1].quiet = false;
    turn_.waited();
    if (const Datagram* got = take_ready()) co_return got;
  }
}

asio::awaitable<Send> UdpSends::wait_and_send(const SharedUdpSocket& socket, std::span<const std::uint8_t> bytes,
                                              const udp::endpoint& to) {
  for (;;) {
    auto [ec] = co_await socket.socket().async_wait(udp::socket::wait_write, asio::as_tuple(asio::deferred));
    (void)ec;  // a failed wait shows again in the next send
    turn_.waited();
    if (turn_.torn_down()) co_return Send{};
    if (auto sent = try_send(socket, bytes, to)) co_return *sent;
  }
}

}  // namespace tandrel_wsbridge::shim
