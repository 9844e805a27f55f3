#include "shim/udp_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

namespace tandrel_wsbridge::shim {

Receive try_receive(const SharedUdpSocket& socket, std::span<std::uint8_t> into) {
  Receive r;
  r.size = socket.socket().receive_from(asio::buffer(into.data(), into.size()), r.from, 0, r.error);
  if (r.error == asio::error::would_block || r.error == asio::error::try_again) return Receive{};
  r.got = true;
  return r;
}

asio::awaitable<void> wait_readable(const SharedUdpSocket& a, const SharedUdpSocket& b) {
  // Readiness only: whichever wait loses is cancelled having taken nothing.
  auto [order, ec_a, ec_b] =
      co_await asio::experimental::make_parallel_group(
          a.socket().async_wait(udp::socket::wait_read, asio::deferred),
          b.socket().async_wait(udp::socket::wait_read, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)ec_a;
  (void)ec_b;
}

asio::awaitable<Send> send_datagram(const SharedUdpSocket& socket, std::span<const std::uint8_t> bytes,
                                    const udp::endpoint& to) {
  Send s;
  for (;;) {
    s.sent = socket.socket().send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, s.error);
    if (s.error != asio::error::would_block && s.error != asio::error::try_again) co_return s;
    auto [ec] = co_await socket.socket().async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      s.cancelled = true;
      co_return s;
    }
    (void)ec;  // a failed wait shows again in the next send
  }
}

Coin::Coin() : state_((std::uint64_t{std::random_device{}()} << 32) | std::random_device{}() | 1) {}

}  // namespace tandrel_wsbridge::shim
