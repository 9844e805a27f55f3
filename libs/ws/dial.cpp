#include "ws/dial.hpp"

#include "diag/log.hpp"
#include "ws/opening.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace tandrel::ws {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG_TARGET = "tandrel_ws";

// getaddrinfo's own error numbers, so that a failed lookup keeps its kind.
class LookupCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

const std::error_category& lookup_category() {
  static const LookupCategory category;
  return category;
}

Error lookup_error(int code) {
  if (code == EAI_SYSTEM) {
    const int os = errno;
    return Error::io(std::error_code(os, std::system_category()),
                     "failed to lookup address information: " + std::string(std::strerror(os)));
  }
  return Error::io(std::error_code(code, lookup_category()),
                   "failed to lookup address information: " + std::string(::gai_strerror(code)));
}

// The blocking lookup itself; runs on a resolver thread.
Result<std::vector<tcp::endpoint>> lookup_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return std::unexpected(lookup_error(code));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  std::vector<tcp::endpoint> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    addresses.push_back(endpoint);
  }
  return addresses;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> lookup_on_pool(std::string host, std::uint16_t port) {
  co_return lookup_blocking(host, port);
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // fmt rather than string concatenation: GCC 12 at -O3 sees a false
  // -Wrestrict in the latter.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Result<std::uint16_t> dial_port(const Request& request) {
  if (request.port) return *request.port;
  if (request.scheme == "ws") return 80;
  if (request.scheme == "wss") return 443;
  return std::unexpected(Error::url(Url::unsupported_scheme));
}

std::optional<asio::ip::address> literal_address(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
  }
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return asio::ip::address(v4);
  return std::nullopt;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, std::uint16_t port,
                                                           asio::any_io_executor resolver_pool) {
  // co_spawn keeps the caller's executor busy while the lookup runs and
  // hands the result back on it. (A plain function, not a capturing
  // lambda: g++ 12 destroys a lambda's captures twice on this road.)
  auto [failure, addresses] =
      co_await asio::co_spawn(resolver_pool, lookup_on_pool(std::move(host), port), use_tuple);
  if (failure)  // only an allocation failure on the resolver thread gets here
    co_return std::unexpected(Error::io(std::make_error_code(std::errc::not_enough_memory),
                                        "failed to lookup address information: out of memory"));
  co_return std::move(addresses);
}

asio::awaitable<Result<tcp::socket>> connect_first(std::span<const tcp::endpoint> addresses) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Error> last_error;
  for (const auto& address : addresses) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(address, use_tuple);
    if (!ec) {
      WSSHIM_LOG(debug, LOG_TARGET, "tcp connected to {}", endpoint_text(address));
      co_return std::move(socket);
    }
    WSSHIM_LOG(debug, LOG_TARGET, "tcp connect to {} failed: {}", endpoint_text(address), ec.message());
    last_error = Error::io(ec);
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(
      Error::io(std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
}

asio::awaitable<Result<tcp::socket>> dial(const Request& request, asio::any_io_executor resolver_pool) {
  auto port = dial_port(request);
  if (!port) co_return std::unexpected(std::move(port.error()));
  WSSHIM_LOG(debug, LOG_TARGET, "connecting to {}:{}", request.host, *port);

  std::vector<tcp::endpoint> addresses;
  if (auto literal = literal_address(request.host)) {
    addresses.emplace_back(*literal, *port);
  } else {
    auto resolved = co_await resolve(request.host, *port, std::move(resolver_pool));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    addresses = std::move(*resolved);
  }

  auto socket = co_await connect_first(addresses);
  if (!socket) co_return socket;

  // Every send is flushed at once, so a small message must not wait for the
  // ACK of the one before it.
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(Error::io(ec));

  // The socket closes on the way out when the scheme is refused.
  if (request.scheme == "ws") co_return socket;
  if (request.scheme == "wss") co_return std::unexpected(Error::url(Url::tls_not_compiled));
  co_return std::unexpected(Error::url(Url::unsupported_scheme));
}

asio::awaitable<Result<Opened>> open_handshake(tcp::socket& socket, const Request& request) {
  const std::string text = format_request(request);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
  if (write_ec) co_return std::unexpected(Error::io(write_ec));
  WSSHIM_LOG(trace, LOG_TARGET, "handshake request {} bytes", written);

  std::vector<std::uint8_t> reply;
  FloodGuard guard;
  // Bounded by the flood guard: at most MAX_REPLY_READS reads with data.
  for (;;) {
    const std::size_t before = reply.size();
    reply.resize(before + READ_CHUNK);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(reply.data() + before, READ_CHUNK), use_tuple);
    reply.resize(before + n);
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return std::unexpected(Error::protocol(ProtocolError::handshake_incomplete));
    if (ec) co_return std::unexpected(Error::io(ec));
    if (auto checked = guard.on_read(n); !checked) co_return std::unexpected(std::move(checked.error()));

    auto head = parse_response_head(reply);
    if (!head) co_return std::unexpected(std::move(head.error()));
    if (!*head) continue;

    WSSHIM_LOG(debug, LOG_TARGET, "handshake reply {} bytes, status {}", (*head)->length, (*head)->status);
    if (auto checked = check_reply(**head, request.key); !checked)
      co_return std::unexpected(std::move(checked.error()));
    Opened opened;
    opened.leftover.assign(reply.begin() + static_cast<std::ptrdiff_t>((*head)->length), reply.end());
    opened.reply = std::move(**head);
    co_return opened;
  }
}

}  // namespace tandrel::ws
