/*
 * Makes single attempts to receive or send a datagram, and builds the waits for when an attempt
 * finds the socket not ready. "Would block" is kept apart from real errors: it comes back as an
 * empty result, which tells the caller to wait, while an error comes back as an outcome. The waits
 * only report readiness, so an attempt has to follow them.
 */
#include "shim/udp_io.hpp"

#include "diag/os_errno.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace tandrel_wsbridge::shim {

// The receive and the send below are plain system calls: they run once per
// datagram, and Asio's synchronous calls add error-code bookkeeping to each.
namespace {

boost::system::error_code system_error(int error) { return {error, asio::error::get_system_category()}; }

}  // namespace

Receive try_receive(const SharedUdpSocket& socket, std::span<std::uint8_t> into) {
  Receive r;
  // In: the room for an address. Out: the length the kernel wrote, which resize() below records.
  auto length = static_cast<socklen_t>(r.from.capacity());
  // With flags 0, returning at once depends on the descriptor being in non-blocking mode.
  const ssize_t n = ::recvfrom(socket.socket().native_handle(), into.data(), into.size(), 0, r.from.data(), &length);
  // Read straight away, before another call can overwrite errno.
  const int error = n < 0 ? errno : 0;
  if (n < 0 && tandrel::diag::would_block(error)) return Receive{};
  // Set for errors too, so that the caller handles them instead of waiting.
  r.got = true;
  if (n < 0) {
    r.error = system_error(error);
    return r;
  }
  // 0 is a valid size here: an empty datagram, not an end of stream.
  r.size = static_cast<std::size_t>(n);
  r.from.resize(length);
  return r;
}

// Doesn't say which socket is ready, so the caller must ask both.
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

std::optional<EitherReadable> EitherReadable::make(const SharedUdpSocket& a, const SharedUdpSocket& b) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return std::nullopt;
  asio::posix::stream_descriptor descriptor(a.socket().get_executor());
  boost::system::error_code ec;
  descriptor.assign(set, ec);
  // The descriptor took no ownership, so the set is closed by hand; on later returns the
  // descriptor closes it.
  if (ec) {
    ::close(set);
    return std::nullopt;
  }
  // Level-triggered: the set stays readable while either socket holds data.
  for (const SharedUdpSocket* s : {&a, &b}) {
    epoll_event watched{};
    watched.events = EPOLLIN;
    watched.data.fd = s->socket().native_handle();
    if (::epoll_ctl(set, EPOLL_CTL_ADD, watched.data.fd, &watched) != 0) return std::nullopt;
  }
  return EitherReadable(std::move(descriptor));
}

std::optional<Send> try_send(const SharedUdpSocket& socket, std::span<const std::uint8_t> bytes,
                             const udp::endpoint& to) {
  Send s;
  const ssize_t n =
      ::sendto(socket.socket().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(), to.size());
  const int error = n < 0 ? errno : 0;
  if (n < 0 && tandrel::diag::would_block(error)) return std::nullopt;
  if (n < 0) {
    s.error = system_error(error);
  } else {
    s.sent = static_cast<std::size_t>(n);
  }
  return s;
}

// Two 32-bit draws fill the state. The 1 keeps it from being zero, which the shifts and xors of
// flip() would never leave.
Coin::Coin() : state_((std::uint64_t{std::random_device{}()} << 32) | std::random_device{}() | 1) {}

}  // namespace tandrel_wsbridge::shim
