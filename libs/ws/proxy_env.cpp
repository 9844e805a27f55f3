#include "ws/proxy_env.hpp"

#include "diag/escape.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace tandrel::ws {

namespace {

namespace ip = boost::asio::ip;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// "scheme" when the text starts with "scheme://": ALPHA *( ALPHA / DIGIT /
// "+" / "-" / "." ). Anything else before "://" is not a scheme.
std::optional<std::string_view> scheme_prefix(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && (alpha(text[end]) || (text[end] >= '0' && text[end] <= '9') || text[end] == '+' ||
                               text[end] == '-' || text[end] == '.'))
    ++end;
  if (!text.substr(end).starts_with("://")) return std::nullopt;
  return text.substr(0, end);
}

std::optional<ProxyScheme> scheme_named(std::string_view name) {
  if (name == "http") return ProxyScheme::http;
  if (name == "socks5") return ProxyScheme::socks5;
  if (name == "socks5h") return ProxyScheme::socks5h;
  return std::nullopt;
}

// host[:port], the host an IPv6 literal in brackets or a name.
Result<void> parse_host_port(std::string_view text, std::string_view variable, Proxy& proxy) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(Error::proxy(ProxyError::invalid_url, variable, why));
  };
  std::size_t host_end = text.size();
  if (!text.empty() && text.front() == '[') {
    host_end = text.find(']');
    if (host_end == text.npos) return invalid("unclosed IPv6 address");
    ++host_end;
  } else {
    host_end = std::min(text.find(':'), text.size());
  }
  proxy.host = lowered(text.substr(0, host_end));
  if (proxy.host.empty() || proxy.host == "[]") return invalid("no host");
  const std::string_view rest = text.substr(host_end);
  if (rest.empty()) return {};
  if (rest.front() != ':') return invalid("invalid host");
  const std::string_view digits = rest.substr(1);
  if (digits.empty()) return {};
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
    return invalid("invalid port");
  proxy.port = static_cast<std::uint16_t>(value);
  return {};
}

// user[:password], both percent-encoded.
Result<void> parse_user_info(std::string_view text, std::string_view variable, Proxy& proxy) {
  const auto colon = text.find(':');
  auto user = percent_decoded(text.substr(0, colon));
  auto password = percent_decoded(colon == text.npos ? std::string_view{} : text.substr(colon + 1));
  if (!user || !password)
    return std::unexpected(Error::proxy(ProxyError::invalid_url, variable, "invalid percent-encoding in user information"));
  proxy.user = std::move(*user);
  proxy.password = std::move(*password);
  return {};
}

// The host as an address: brackets and an IPv6 zone are not part of it.
std::optional<ip::address> address_of(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// The first `bits` bits of both addresses agree.
bool same_prefix(const ip::address& a, const ip::address& b, unsigned bits) {
  if (a.is_v4() != b.is_v4()) return false;
  std::array<unsigned char, 16> x{};
  std::array<unsigned char, 16> y{};
  std::size_t size = 16;
  if (a.is_v4()) {
    const auto av = a.to_v4().to_bytes();
    const auto bv = b.to_v4().to_bytes();
    std::copy(av.begin(), av.end(), x.begin());
    std::copy(bv.begin(), bv.end(), y.begin());
    size = 4;
  } else {
    x = a.to_v6().to_bytes();
    y = b.to_v6().to_bytes();
  }
  if (bits > size * 8) return false;
  for (std::size_t i = 0; i < size && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// One no_proxy entry against an IP literal host: an address or a CIDR range.
bool entry_covers_address(std::string_view entry, const ip::address& host) {
  const auto slash = entry.find('/');
  const auto address = address_of(entry.substr(0, slash));
  if (!address) return false;
  const unsigned full = address->is_v4() ? 32 : 128;
  unsigned bits = full;
  if (slash != entry.npos) {
    const std::string_view digits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size() || bits > full) return false;
  }
  return same_prefix(*address, host, bits);
}

// One no_proxy entry against a host name: the name itself or a domain above it.
bool entry_covers_name(std::string_view entry, std::string_view host) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (iequals(entry, host)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         iequals(host.substr(host.size() - entry.size()), entry);
}

// The first of `names` that is set and not empty, and its name.
std::optional<std::pair<std::string_view, std::string_view>> first_set(std::initializer_list<const char*> names,
                                                                       const EnvLookup& env) {
  for (const char* name : names) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return std::pair{std::string_view(name), std::string_view(value)};
  }
  return std::nullopt;
}

}  // namespace

Result<Proxy> parse_proxy_url(std::string_view text, std::string_view variable) {
  Proxy proxy;
  proxy.variable = std::string(variable);
  text = trimmed(text);
  // Without a scheme of its own the value may start with user information
  // ("bob:pw@host"), which is never shown, not even as a scheme.
  std::string scheme = "http";
  if (const auto named = scheme_prefix(text)) {
    scheme = lowered(*named);
    text.remove_prefix(named->size() + 3);
  }
  const auto known = scheme_named(scheme);
  if (!known) return std::unexpected(Error::proxy(ProxyError::unsupported_scheme, variable, scheme));
  proxy.scheme = *known;
  // The authority ends at the path, the query or the fragment; an '@' past
  // it is not the end of the user information.
  const std::string_view authority = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
  std::string_view host_port = authority;
  if (const auto at = authority.rfind('@'); at != authority.npos) {
    if (auto parsed = parse_user_info(authority.substr(0, at), variable, proxy); !parsed)
      return std::unexpected(std::move(parsed.error()));
    host_port = authority.substr(at + 1);
  }
  if (auto parsed = parse_host_port(host_port, variable, proxy); !parsed) return std::unexpected(std::move(parsed.error()));
  // The host came from the environment: it may hold bytes that would drive
  // a terminal.
  proxy.shown = diag::escape_control(fmt::format("{}://{}:{}", scheme, proxy.host, proxy.port));
  return proxy;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  // "*" is a wildcard only as the whole value; in a list it is a name.
  if (trimmed(no_proxy) == "*") return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto address = address_of(host);
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    const std::string_view entry = trimmed(no_proxy.substr(0, comma));
    no_proxy.remove_prefix(comma == no_proxy.npos ? no_proxy.size() : comma + 1);
    if (address ? entry_covers_address(entry, *address) : entry_covers_name(entry, host)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  std::optional<std::pair<std::string_view, std::string_view>> chosen;
  if (scheme == "ws") chosen = first_set({"http_proxy"}, env);
  if (scheme == "wss") chosen = first_set({"https_proxy", "HTTPS_PROXY"}, env);
  if (!chosen && (scheme == "ws" || scheme == "wss")) chosen = first_set({"all_proxy", "ALL_PROXY"}, env);
  if (!chosen) return std::nullopt;
  if (const auto exempt = first_set({"no_proxy", "NO_PROXY"}, env); exempt && bypasses_proxy(exempt->second, host))
    return std::nullopt;
  auto proxy = parse_proxy_url(chosen->second, chosen->first);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  return std::optional<Proxy>(std::move(*proxy));
}

Result<std::optional<Proxy>> proxy_from_environment(std::string_view scheme, std::string_view host) {
  return proxy_for(scheme, host, [](const char* name) { return std::getenv(name); });
}

}  // namespace tandrel::ws
