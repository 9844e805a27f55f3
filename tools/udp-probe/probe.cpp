/*
 * Measures round trips over one UDP socket, with one datagram in flight at a time. For each
 * sequence number run_probe builds a distinct payload, sends it and hands the send time and a
 * deadline to await_echo, which returns the elapsed time or nothing. A failed send or a missing
 * echo is printed and the loop goes on, so the final count decides the result. Since the socket is
 * shared by the whole run, echoes of earlier datagrams can still arrive later and have to be
 * filtered out.
 */
#include "probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

namespace udp_probe {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Makes operations return their error code in a tuple instead of throwing. The `||` in await_echo
// relies on this: a failed receive counts as finished and ends the wait at once, where an
// exception would leave it waiting for the timer.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// "wsshim-probe #7 world " padded with dots: the number tells a late echo
// of an earlier datagram from the one awaited.
std::string payload_for(unsigned seq, std::string_view port_name, std::size_t size) {
  std::string payload = fmt::format("wsshim-probe #{} {} ", seq, port_name);
  // Only pads, never cuts: the header for #8 on "world" has 22 characters, so size 32 adds ten
  // dots while size 10 still sends 22 bytes.
  if (payload.size() < size) payload.resize(size, '.');
  return payload;
}

// Waits for the echo of `payload` from `target` until the deadline; other
// datagrams (late echoes, strangers) are reported and skipped.
asio::awaitable<std::optional<Clock::duration>> await_echo(udp::socket& socket, const udp::endpoint& target,
                                                           const std::string& payload, Clock::time_point sent_at,
                                                           Clock::time_point deadline) {
  std::vector<char> buffer(65536);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The deadline is absolute, so skipped datagrams do not extend the wait: with 2000 ms allowed,
    // a stray one after 1500 ms leaves 500.
    timer.expires_at(deadline);
    udp::endpoint source;
    auto outcome =
        co_await (socket.async_receive_from(asio::buffer(buffer), source, use_tuple) || timer.async_wait(use_tuple));
    if (outcome.index() == 1) co_return std::nullopt;
    auto [ec, size] = std::get<0>(outcome);
    const auto arrived = Clock::now();
    if (ec) {
      fmt::print("  receive failed: {}\n", ec.message());
      co_return std::nullopt;
    }
    const std::string_view received(buffer.data(), size);
    // Source and content must both match; #6 and #8 go to the same port and differ only in the
    // payload.
    if (source == target && received == payload) co_return arrived - sent_at;
    fmt::print("  ignoring {} bytes from {}: not the awaited echo\n", size, endpoint_text(source));
  }
}

}  // namespace

asio::awaitable<bool> run_probe(ProbePlan plan) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  const auto protocol = plan.host.is_v4() ? udp::v4() : udp::v6();
  socket.open(protocol, ec);
  // Port 0 lets the system choose the local port; the address family must match the target's.
  if (!ec) socket.bind(udp::endpoint(protocol, 0), ec);
  if (ec) {
    fmt::print("udp-probe: open socket: {}\n", ec.message());
    co_return false;
  }

  unsigned echoed = 0;
  std::vector<Clock::duration> rtts;
  for (unsigned seq = 1; seq <= plan.count; ++seq) {
    const bool login = seq % 2 == 1;
    const std::string_view name = login ? "login" : "world";
    const udp::endpoint target(plan.host, login ? plan.login_port : plan.world_port);
    const std::string payload = payload_for(seq, name, plan.size);

    const auto sent_at = Clock::now();
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(payload), target, use_tuple);
    if (send_ec) {
      fmt::print("{}  #{}  {} bytes  send to {} failed: {}\n", name, seq, payload.size(), endpoint_text(target),
                 send_ec.message());
      continue;
    }
    auto rtt = co_await await_echo(socket, target, payload, sent_at, sent_at + plan.timeout);
    if (!rtt) {
      fmt::print("{}  #{}  {} bytes  no echo within {} ms\n", name, seq, payload.size(), plan.timeout.count());
      continue;
    }
    ++echoed;
    rtts.push_back(*rtt);
    fmt::print("{}  #{}  {} bytes  rtt {} us\n", name, seq, payload.size(),
               std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count());
  }

  std::string rtt_summary;
  // With no echoes there is no minimum to dereference and the average would divide by zero.
  if (!rtts.empty()) {
    auto micros = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    Clock::duration total{};
    for (auto rtt : rtts) total += rtt;
    // Averages in clock ticks and converts last: 100, 200 and 600 us give min 100, avg 300, max
    // 600.
    rtt_summary = fmt::format(", rtt min {} us, avg {} us, max {} us", micros(*std::ranges::min_element(rtts)),
                              micros(total / static_cast<long>(rtts.size())), micros(*std::ranges::max_element(rtts)));
  }
  fmt::print("{}/{} echoed{}\n", echoed, plan.count, rtt_summary);
  co_return echoed == plan.count;
}

}  // namespace udp_probe
