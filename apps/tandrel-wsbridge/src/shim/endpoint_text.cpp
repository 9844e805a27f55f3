#include "shim/endpoint_text.hpp"

namespace tandrel_wsbridge::shim {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    // Without the scope id: the bind address carries none.
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace tandrel_wsbridge::shim
