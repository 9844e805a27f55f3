#pragma once
// address:port, an IPv6 address in square brackets: the form every log line
// and error context gives an endpoint, the bridge's (TCP) and the game
// client's (UDP) alike.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace tandrel::diag {

// "127.0.0.1:80", "[::1]:80", "[fe80::1%2]:80". An IPv6 address keeps its
// zone: a link-local address names one endpoint only with it. A bound
// address carries none, and to_string adds nothing for zone 0.
std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);

// The same for an Asio endpoint, TCP or UDP.
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  return endpoint_text(endpoint.address(), endpoint.port());
}

}  // namespace tandrel::diag
