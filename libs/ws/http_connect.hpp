#pragma once
// The HTTP CONNECT tunnel's messages without sockets: the request, and the
// proxy's reply judged (beside socks5.hpp, the other kind of tunnel).

#include "ws/errors.hpp"
#include "ws/http_head.hpp"
#include "ws/proxy_env.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::ws {

// A proxy's reply to CONNECT, interim heads included, is read until its
// head ends; never more than this in all.
inline constexpr std::size_t MAX_PROXY_REPLY_BYTES = 65536;
// Interim (1xx) replies skipped before the answer.
inline constexpr std::size_t MAX_INTERIM_REPLIES = 8;

// A 1xx other than 101, which is no answer to CONNECT.
constexpr bool is_interim(std::uint16_t status) { return status >= 100 && status < 200 && status != 101; }

// "CONNECT host:port HTTP/1.1", its Host header, and Proxy-Authorization:
// Basic when the proxy URL has a user. `target` is "host:port", an IPv6
// host in brackets.
std::string connect_request(const Proxy& proxy, std::string_view target);

// A 2xx status opens the tunnel; any other is the proxy's refusal. A 407
// says which schemes the proxy asks for (its Proxy-Authenticate headers)
// against the Basic login that wsshim offers.
Result<void> check_connect_reply(const Proxy& proxy, const ResponseHead& reply, std::string_view target);

}  // namespace tandrel::ws
