#include "ws/http_connect.hpp"

#include "ws/base64.hpp"

#include <fmt/format.h>

namespace tandrel::ws {

std::string connect_request(const Proxy& proxy, std::string_view target) {
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (proxy.user) out += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(*proxy.user + ":" + proxy.password));
  out += "\r\n";
  return out;
}

Result<void> check_connect_reply(const Proxy& proxy, const ResponseHead& reply, std::string_view target) {
  if (reply.status >= 200 && reply.status < 300) return {};
  return std::unexpected(Error::proxy(ProxyError::refused, proxy.shown,
                                      fmt::format("{}: {}", target, Error::http_status(reply.status).inner())));
}

}  // namespace tandrel::ws
