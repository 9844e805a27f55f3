/*
 * Sends each UDP datagram back to its sender from a coroutine. It awaits one receive or one send
 * at a time, so a single buffer is enough and echoes are sent in the order of arrival. Errors come
 * back as values instead of exceptions.
 */
#include "echo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace udp_echo {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// UDP's 16-bit length field allows no more, so a datagram is not cut short.
constexpr std::size_t MAX_DATAGRAM = 65535;

// The brackets keep an IPv6 address apart from its port, as in [::1]:9000.
std::string endpoint_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

void log_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// The socket is borrowed and must outlive the coroutine; the name is kept as its own copy.
asio::awaitable<void> echo_loop(udp::socket& socket, std::string name, bool quiet) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  std::vector<unsigned char> datagram(MAX_DATAGRAM);
  for (;;) {
    udp::endpoint sender;
    auto [ec, size] = co_await socket.async_receive_from(asio::buffer(datagram), sender, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    // An ICMP error for an earlier echo can surface here; it is not fatal.
    if (ec == asio::error::connection_refused) continue;
    if (ec) {
      log_line(fmt::format("udp-echo: {}: receive failed: {}\n", name, ec.message()));
      co_return;
    }
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(datagram.data(), size), sender, use_tuple);
    if (send_ec == asio::error::operation_aborted) co_return;
    // Quiet also hides failed sends, which do not end the loop; a failed receive is logged
    // regardless.
    if (quiet) continue;
    if (send_ec)
      log_line(fmt::format("udp-echo: {}: echo to {} failed: {}\n", name, endpoint_text(sender), send_ec.message()));
    else
      log_line(fmt::format("udp-echo: {}: echoed {} bytes to {}\n", name, sent, endpoint_text(sender)));
  }
}

}  // namespace udp_echo
