#include "diag/endpoint_text.hpp"

#include <fmt/format.h>

namespace tandrel::diag {

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
  // fmt rather than string concatenation: GCC 12 at -O3 sees a false
  // -Wrestrict in the latter.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace tandrel::diag
