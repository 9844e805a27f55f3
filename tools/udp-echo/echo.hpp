#pragma once
// The echo loop of one bound UDP socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

namespace udp_echo {

// Sends every datagram back to its sender from the same socket. Returns only
// when the socket fails. `name` ("login" or "world") labels the log lines.
boost::asio::awaitable<void> echo_loop(boost::asio::ip::udp::socket& socket, std::string name, bool quiet);

}  // namespace udp_echo
