#pragma once
// address:port, an IPv6 address in square brackets: the form every log
// line and error context uses.

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <string>

namespace tandrel_wsbridge::shim {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

}  // namespace tandrel_wsbridge::shim
