#include "diag/endpoint_text.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace tandrel::diag {
namespace {

using boost::asio::ip::make_address_v6;
using boost::asio::ip::udp;

udp::endpoint v6(const char* text, unsigned long scope_id, std::uint16_t port) {
  auto address = make_address_v6(text);
  address.scope_id(scope_id);
  return {address, port};
}

TEST(EndpointText, BracketsIpv6AndKeepsItsZone) {
  const std::pair<udp::endpoint, std::string> cases[] = {
      {{boost::asio::ip::make_address_v4("127.0.0.1"), 9000}, "127.0.0.1:9000"},
      {v6("::1", 0, 9001), "[::1]:9001"},
      {v6("::", 0, 0), "[::]:0"},
      // Two clients on different links may share a link-local address; only
      // the zone tells them apart. No interface has this index, so the
      // number stands.
      {v6("fe80::1", 4000000000, 9000), "[fe80::1%4000000000]:9000"},
      {v6("2001:db8::1", 7, 65535), "[2001:db8::1%7]:65535"},
  };
  for (const auto& [endpoint, text] : cases) EXPECT_EQ(endpoint_text(endpoint), text);
}

}  // namespace
}  // namespace tandrel::diag
