#pragma once
// Sends numbered datagrams alternately to two ports and waits for each echo.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace udp_probe {

struct ProbePlan {
  boost::asio::ip::address host;
  std::uint16_t login_port = 9000;
  std::uint16_t world_port = 9001;
  unsigned count = 10;
  std::size_t size = 32;  // payload bytes, at least the numbered header
  std::chrono::milliseconds timeout{2000};
};

// Prints one line per datagram and a summary on stdout. True when every
// datagram came back unchanged from the port it was sent to.
boost::asio::awaitable<bool> run_probe(ProbePlan plan);

}  // namespace udp_probe
