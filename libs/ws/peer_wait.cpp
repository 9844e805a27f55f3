#include "ws/peer_wait.hpp"

#include "ws/dial.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace tandrel::ws {

static_assert(INPUT_WAIT_LIMIT == USER_TIMEOUT, "a peer that leaves its message unfinished gets as long as one that leaves ours untaken");

using asio::ip::tcp;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

asio::awaitable<std::pair<bool, boost::system::error_code>> wait_readable_or_writable(tcp::socket& socket) {
  auto [order, read_ec, write_ec] =
      co_await make_parallel_group(socket.async_wait(tcp::socket::wait_read, asio::deferred),
                                   socket.async_wait(tcp::socket::wait_write, asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  const bool writable = order[0] == 1;
  co_return std::pair{writable, writable ? write_ec : read_ec};
}

asio::awaitable<Waited> wait_readable_until(tcp::socket& socket, asio::steady_timer::time_point deadline,
                                            boost::system::error_code& error) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto [order, read_ec, timer_ec] =
      co_await make_parallel_group(socket.async_wait(tcp::socket::wait_read, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return Waited::expired;
  error = read_ec;
  co_return read_ec ? Waited::failed : Waited::ready;
}

asio::awaitable<Waited> wait_woken_until(asio::steady_timer& timer, asio::steady_timer::time_point deadline) {
  timer.expires_at(deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Cancelled: woken (or torn down, which the caller checks). Expired in
  // the same moment as news came: the caller looks again before it gives up.
  co_return ec ? Waited::ready : Waited::expired;
}

}  // namespace tandrel::ws
