#pragma once
// The SOCKS5 client's messages (RFC 1928, and RFC 1929's username and
// password login) without sockets: bytes to send, and each reply checked
// field by field.

#include "ws/errors.hpp"
#include "ws/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::ws {

inline constexpr std::uint8_t SOCKS_VERSION = 5;

// Bytes of the method choice and of the login's answer.
inline constexpr std::size_t SOCKS_CHOICE_BYTES = 2;
// The CONNECT reply is read in two steps: up to and including the first
// byte of the bound address (which gives a name's length), then the rest.
// So at most 5 + 255 + 2 bytes are ever read, and never a byte past it.
inline constexpr std::size_t SOCKS_REPLY_HEAD_BYTES = 5;

// Version 5, "no authentication", and "username/password" when the proxy
// URL has a user.
std::vector<std::uint8_t> socks_greeting(const Proxy& proxy);

// The proxy's method choice: true when it wants the login, false for none;
// an error for another version, "no acceptable methods", or a method that
// was not offered.
Result<bool> socks_login_wanted(const Proxy& proxy, std::span<const std::uint8_t, SOCKS_CHOICE_BYTES> reply);

// Version 1, the user name and the password, each 1 to 255 bytes.
Result<std::vector<std::uint8_t>> socks_login(const Proxy& proxy);
Result<void> check_socks_login(const Proxy& proxy, std::span<const std::uint8_t, SOCKS_CHOICE_BYTES> reply);

// CONNECT to `address` when given (socks5://, or a literal host), else to
// the name `host` (socks5h://), at `port`.
Result<std::vector<std::uint8_t>> socks_connect(const Proxy& proxy, std::string_view host,
                                                const std::optional<boost::asio::ip::address>& address,
                                                std::uint16_t port);

// The first SOCKS_REPLY_HEAD_BYTES of the CONNECT reply: how many bytes
// of it are left to read (they are then of no further interest), or why it
// failed. `target` ("host:port") names the destination in the report.
Result<std::size_t> socks_reply_rest(const Proxy& proxy, std::span<const std::uint8_t, SOCKS_REPLY_HEAD_BYTES> head,
                                     std::string_view target);

// Whether the reply code `code` is about the one address asked for
// (network or host unreachable, connection refused), so that the bridge's
// next address may fare better.
bool socks_next_address_helps(std::uint8_t code);

// The RFC 1928 reply code in words: "connection refused by destination host".
std::string socks_reply_text(std::uint8_t code);

}  // namespace tandrel::ws
