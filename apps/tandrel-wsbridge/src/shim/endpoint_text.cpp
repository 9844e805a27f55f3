#include "shim/endpoint_text.hpp"

namespace tandrel_wsbridge::shim {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  const auto addr = ep.address();
  // With the scope id, as tandrel::ws::endpoint_text writes the bridge's:
  // a link-local client address names one endpoint only with its zone.
  // A bound address carries none, and to_string adds nothing for zone 0.
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace tandrel_wsbridge::shim
