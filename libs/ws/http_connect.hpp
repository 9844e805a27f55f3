#pragma once
// The HTTP CONNECT tunnel's messages without sockets: the request, and the
// proxy's reply judged (beside socks5.hpp, the other kind of tunnel).

#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/proxy_env.hpp"

#include <string>
#include <string_view>

namespace tandrel::ws {

// "CONNECT host:port HTTP/1.1", its Host header, and Proxy-Authorization:
// Basic when the proxy URL has a user. `target` is "host:port", an IPv6
// host in brackets.
std::string connect_request(const Proxy& proxy, std::string_view target);

// A 2xx status opens the tunnel; any other is the proxy's refusal.
Result<void> check_connect_reply(const Proxy& proxy, const ResponseHead& reply, std::string_view target);

}  // namespace tandrel::ws
