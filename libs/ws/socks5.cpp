/*
 * Builds the client's SOCKS5 messages and judges the proxy's replies, with no I/O and no state
 * kept between calls. The caller sends each message and passes in fixed-size replies in protocol
 * order: greeting and choice, login and answer if wanted, then CONNECT and its reply head. The
 * last check returns the number of bytes still to be read.
 */
#include "ws/socks5.hpp"

#include <fmt/format.h>

namespace tandrel::ws {

namespace {

constexpr std::uint8_t VERSION = SOCKS_VERSION;
// The login exchange carries its own version number, separate from the protocol's 5.
constexpr std::uint8_t LOGIN_VERSION = 1;
constexpr std::uint8_t NO_AUTH = 0x00;
constexpr std::uint8_t USER_PASSWORD = 0x02;
constexpr std::uint8_t NO_ACCEPTABLE = 0xFF;
constexpr std::uint8_t CMD_CONNECT = 1;
constexpr std::uint8_t ATYP_IPV4 = 1;
constexpr std::uint8_t ATYP_NAME = 3;
constexpr std::uint8_t ATYP_IPV6 = 4;
// Name, user and password lengths each travel in one byte.
constexpr std::size_t MAX_FIELD = 255;

Error malformed(const Proxy& proxy, std::string_view what) {
  return Error::proxy(ProxyError::socks_malformed, proxy.shown, what);
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::vector<std::uint8_t> socks_greeting(const Proxy& proxy) {
  // The second byte counts the methods that follow it.
  if (proxy.user) return {VERSION, 2, NO_AUTH, USER_PASSWORD};
  return {VERSION, 1, NO_AUTH};
}

Result<bool> socks_login_wanted(const Proxy& proxy, std::span<const std::uint8_t, SOCKS_CHOICE_BYTES> reply) {
  if (reply[0] != VERSION) return std::unexpected(Error::proxy(ProxyError::not_socks5, proxy.shown, std::to_string(reply[0])));
  const char* offered = proxy.user ? "none, username/password" : "none";
  if (reply[1] == NO_ACCEPTABLE) return std::unexpected(Error::proxy(ProxyError::no_socks_method, proxy.shown, offered));
  if (reply[1] == NO_AUTH) return false;
  // Login is accepted only if it was offered; without a user, this choice falls through to the
  // malformed error.
  if (reply[1] == USER_PASSWORD && proxy.user) return true;
  return std::unexpected(malformed(proxy, fmt::format("method {} chosen, not offered", reply[1])));
}

Result<std::vector<std::uint8_t>> socks_login(const Proxy& proxy) {
  // A missing user becomes an empty one, which the next check refuses.
  const std::string& user = proxy.user ? *proxy.user : std::string();
  // Must come before the casts below: a length of 256 would be cut to 0 and the message would no
  // longer match its length bytes. An empty password passes.
  if (user.empty() || user.size() > MAX_FIELD || proxy.password.size() > MAX_FIELD)
    return std::unexpected(Error::proxy(ProxyError::invalid_url, proxy.variable,
                                        "a SOCKS5 user name is 1 to 255 bytes, a password at most 255"));
  std::vector<std::uint8_t> out{LOGIN_VERSION, static_cast<std::uint8_t>(user.size())};
  append(out, user);
  out.push_back(static_cast<std::uint8_t>(proxy.password.size()));
  append(out, proxy.password);
  return out;
}

Result<void> check_socks_login(const Proxy& proxy, std::span<const std::uint8_t, SOCKS_CHOICE_BYTES> reply) {
  // Some servers answer the login with version 5; what counts is the status.
  if (reply[0] != LOGIN_VERSION && reply[0] != VERSION)
    return std::unexpected(malformed(proxy, fmt::format("login reply version {}", reply[0])));
  if (reply[1] != 0) return std::unexpected(Error::proxy(ProxyError::socks_login_failed, proxy.shown));
  return {};
}

Result<std::vector<std::uint8_t>> socks_connect(const Proxy& proxy, std::string_view host,
                                                const std::optional<boost::asio::ip::address>& address,
                                                std::uint16_t port) {
  // Version, command, and the reserved zero byte.
  std::vector<std::uint8_t> out{VERSION, CMD_CONNECT, 0};
  if (address && address->is_v4()) {
    out.push_back(ATYP_IPV4);
    const auto bytes = address->to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (address) {
    out.push_back(ATYP_IPV6);
    const auto bytes = address->to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    // Checked only when the name is sent; with an address, `host` is not used.
    if (host.empty() || host.size() > MAX_FIELD)
      return std::unexpected(malformed(proxy, "the bridge's host name is longer than SOCKS5 carries (255 bytes)"));
    out.push_back(ATYP_NAME);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    append(out, host);
  }
  // The port goes high byte first: 443 becomes 0x01, 0xBB.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

Result<std::size_t> socks_reply_rest(const Proxy& proxy, std::span<const std::uint8_t, SOCKS_REPLY_HEAD_BYTES> head,
                                     std::string_view target) {
  if (head[0] != VERSION) return std::unexpected(malformed(proxy, fmt::format("version {}", head[0])));
  // The reply code is checked ahead of the reserved byte and address type, so a refusal is
  // reported as such even if those fields are odd.
  if (head[1] != 0)
    return std::unexpected(Error::proxy(ProxyError::socks_refused, proxy.shown,
                                        fmt::format("{}: {}", target, socks_reply_text(head[1]))));
  if (head[2] != 0) return std::unexpected(malformed(proxy, fmt::format("reserved byte {}", head[2])));
  // What is left after the first address byte: the address, then the port.
  switch (head[3]) {
    // One of the four address bytes is already in the head, so 3 remain, plus 2 for the port.
    case ATYP_IPV4: return std::size_t{4 - 1 + 2};
    case ATYP_IPV6: return std::size_t{16 - 1 + 2};
    // Here the fifth byte is the name's length, not part of the name: 11 gives 13 bytes to read.
    // The maximum, 257, is what socks_tunnel's buffer holds.
    case ATYP_NAME: return std::size_t{head[4]} + 2;
    default: return std::unexpected(malformed(proxy, fmt::format("address type {}", head[3])));
  }
}

bool socks_next_address_helps(std::uint8_t code) { return code == 3 || code == 4 || code == 5; }

std::string socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused by destination host";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    // Codes outside the list, 0 included, keep their number in the text.
    default: return fmt::format("unassigned reply code {}", code);
  }
}

}  // namespace tandrel::ws
