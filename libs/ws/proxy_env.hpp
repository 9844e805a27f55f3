#pragma once
// Which proxy, if any, stands between the shim and the bridge: read from
// the environment the way curl reads it. Pure: the environment comes in as
// a lookup function, so every rule is tested without touching the process.

#include "ws/errors.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::ws {

enum class ProxyScheme {
  http,     // CONNECT tunnel
  socks5,   // SOCKS5, the shim looks the bridge's name up
  socks5h,  // SOCKS5, the proxy looks it up
};

// The port of a proxy URL that names none, for every scheme, as curl does.
inline constexpr std::uint16_t DEFAULT_PROXY_PORT = 1080;

struct Proxy {
  ProxyScheme scheme = ProxyScheme::http;
  std::string host;  // an IPv6 literal keeps its brackets, as Request::host does
  std::uint16_t port = DEFAULT_PROXY_PORT;
  // Percent-decoded user information; no user, no login.
  std::optional<std::string> user;
  std::string password;
  // The variable that named it, e.g. "https_proxy".
  std::string variable;
  // "http://127.0.0.1:3128": scheme, host and port only, control bytes
  // escaped, so that it can go into any log line or report.
  std::string shown;
};

// The value of an environment variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// A proxy URL as curl takes it: [scheme://][user[:password]@]host[:port][/].
// No scheme means http; only "scheme://" at the start is one. The authority
// ends at the first '/', '?' or '#', the user information at its last '@'.
// Errors name `variable` and never show the user information.
Result<Proxy> parse_proxy_url(std::string_view text, std::string_view variable);

// Whether a no_proxy value exempts `host` (a name, an IPv4 literal, or an
// IPv6 literal with or without brackets): a comma list of names (which match
// themselves and their subdomains, with or without a leading dot; a
// trailing dot on either side counts for nothing), IP literals and CIDR
// ranges; or "*" alone for every host.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// The proxy for a bridge URL with `scheme` ("ws" or "wss") and `host`:
// http_proxy for ws (lower case only), https_proxy or HTTPS_PROXY for wss,
// then all_proxy or ALL_PROXY; none when no_proxy (or NO_PROXY) exempts the
// host. An empty variable counts as unset.
Result<std::optional<Proxy>> proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env);

// proxy_for() with the process environment.
Result<std::optional<Proxy>> proxy_from_environment(std::string_view scheme, std::string_view host);

}  // namespace tandrel::ws
