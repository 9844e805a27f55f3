#pragma once
// From a bridge URL to the WebSocket upgrade request.

#include "ws/errors.hpp"
#include "ws/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandrel::ws {

struct Request {
  std::string scheme;                 // as written, possibly empty ("host:port" form)
  std::string host;                   // the authority's host; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;  // the URL's explicit port
  std::string host_header;            // the authority less any user information
  std::string target;                 // path and query as written, or "/"
  std::string key;                    // Sec-WebSocket-Key: base64 of 16 secure random bytes
  // The proxy to tunnel through, which the caller sets (proxy_from_environment()); none:
  // straight to the host.
  std::optional<Proxy> proxy;
};

// Parses the URL and makes a request with a fresh key. No test of the
// scheme is made here: dialling decides.
Result<Request> make_request(std::string_view url);
// The same with the key's 16 bytes given, so that the request is known
// byte for byte.
Result<Request> make_request(std::string_view url, std::span<const std::uint8_t, 16> key_bytes);

// Longer URL texts are refused ("uri too long"), as are longer schemes.
inline constexpr std::size_t MAX_URL_LENGTH = 65534;
inline constexpr std::size_t MAX_SCHEME_LENGTH = 64;

// The host as a literal address ("127.0.0.1", "[::1]"), or std::nullopt
// when it has to be looked up.
std::optional<boost::asio::ip::address> literal_address(std::string_view host);

}  // namespace tandrel::ws
