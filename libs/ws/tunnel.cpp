#include "ws/tunnel.hpp"

#include "diag/log.hpp"
#include "ws/awaited.hpp"
#include "ws/dial.hpp"
#include "ws/http_connect.hpp"
#include "ws/peer_wait.hpp"
#include "ws/reply_head.hpp"
#include "ws/socks5.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel::ws {

namespace {

namespace asio = boost::asio;
constexpr const char* LOG_TARGET = "tandrel_ws";

// The stream and the caller's cancellation, for each wait of a tunnel.
struct Wire {
  ByteStream& stream;
  const Proxy& proxy;
  asio::cancellation_state cancel;

  [[nodiscard]] bool stopped() const { return cancelled(cancel); }

  // The error of a step that failed: cancellation first, as the two may
  // have raced.
  [[nodiscard]] Error failure(Error error) const {
    if (stopped()) return cancelled_error(Awaited::proxy_reply);
    return error;
  }
};

asio::awaitable<Result<void>> send_all(Wire& wire, std::span<const std::uint8_t> bytes) {
  if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
  auto sent = co_await write_all(wire.stream, bytes);
  if (!sent) co_return std::unexpected(wire.failure(std::move(sent.error())));
  co_return Result<void>{};
}

// Exactly `into.size()` bytes: a SOCKS reply is read to its end and no
// further, so that nothing of the bridge's is taken.
asio::awaitable<Result<void>> read_exactly(Wire& wire, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
    auto got = co_await read_some(wire.stream, into);
    if (!got) co_return std::unexpected(wire.failure(std::move(got.error())));
    if (*got == 0) co_return std::unexpected(Error::proxy(ProxyError::reply_incomplete, wire.proxy.shown));
    into = into.subspan(*got);
  }
  co_return Result<void>{};
}

// A proxy's reply head, after any interim (1xx) ones. A proxy or its link
// may be slow and send it in many small pieces: it is bounded by its size
// and the opening's deadline, not by the 101's average read. Nothing may
// follow a 2xx head: neither a TLS server nor a WebSocket server speaks
// first. A refusal may carry a body, which is left unread.
asio::awaitable<Result<ResponseHead>> read_connect_reply(Wire& wire) {
  const std::string& shown = wire.proxy.shown;
  std::size_t total = 0;  // every head's bytes, the interim ones' included
  const HeadRules rules{
      .awaited = Awaited::proxy_reply,
      .allow_http10 = true,
      .on_read =
          [&total, &shown](std::size_t bytes) -> Result<void> {
        total += bytes;
        if (total <= MAX_PROXY_REPLY_BYTES) return {};
        return std::unexpected(
            Error::proxy(ProxyError::reply_too_long, shown, std::to_string(MAX_PROXY_REPLY_BYTES)));
      },
      .ended = [&shown] { return Error::proxy(ProxyError::reply_incomplete, shown); },
      .unparsable = [&shown](const Error& error) { return Error::proxy(ProxyError::bad_reply, shown, error.inner()); },
  };
  std::vector<std::uint8_t> already;
  for (std::size_t interim = 0;; ++interim) {
    auto got = co_await read_reply_head(wire.stream, rules, std::move(already));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!is_interim(got->head.status)) {
      const bool opens = got->head.status >= 200 && got->head.status < 300;
      if (opens && !got->leftover.empty()) co_return std::unexpected(Error::proxy(ProxyError::bytes_after_reply, shown));
      co_return std::move(got->head);
    }
    if (interim == MAX_INTERIM_REPLIES)
      co_return std::unexpected(
          Error::proxy(ProxyError::too_many_interim, shown, std::to_string(MAX_INTERIM_REPLIES)));
    WSSHIM_LOG(debug, LOG_TARGET, "proxy {} sent an interim {}", shown, got->head.status);
    already = std::move(got->leftover);
  }
}

asio::awaitable<Result<void>> http_tunnel(Wire& wire, std::string_view target) {
  const std::string request = connect_request(wire.proxy, target);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (auto sent = co_await send_all(wire, bytes); !sent) co_return sent;
  auto reply = co_await read_connect_reply(wire);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  WSSHIM_LOG(debug, LOG_TARGET, "proxy {} answered CONNECT {} with {}", wire.proxy.shown, target, reply->status);
  co_return check_connect_reply(wire.proxy, *reply, target);
}

// Method choice, then the login if the proxy wants it.
asio::awaitable<Result<void>> socks_authenticate(Wire& wire) {
  if (auto sent = co_await send_all(wire, socks_greeting(wire.proxy)); !sent) co_return sent;
  std::array<std::uint8_t, SOCKS_CHOICE_BYTES> choice{};
  if (auto got = co_await read_exactly(wire, choice); !got) co_return got;
  auto wanted = socks_login_wanted(wire.proxy, choice);
  if (!wanted) co_return std::unexpected(std::move(wanted.error()));
  if (!*wanted) co_return Result<void>{};
  auto login = socks_login(wire.proxy);
  if (!login) co_return std::unexpected(std::move(login.error()));
  if (auto sent = co_await send_all(wire, *login); !sent) co_return sent;
  std::array<std::uint8_t, SOCKS_CHOICE_BYTES> answer{};
  if (auto got = co_await read_exactly(wire, answer); !got) co_return got;
  co_return check_socks_login(wire.proxy, answer);
}

// What a socks5:// CONNECT names: a literal host's address, or each
// address the lookup gives, in order; socks5h:// sends the name (none
// here) unless the host is a literal.
asio::awaitable<Result<std::vector<std::optional<asio::ip::address>>>> socks_destinations(
    Wire& wire, const std::string& host, std::uint16_t port, asio::any_io_executor pool) {
  using Destinations = std::vector<std::optional<asio::ip::address>>;
  if (auto literal = literal_address(host)) co_return Destinations{*literal};
  if (wire.proxy.scheme == ProxyScheme::socks5h) co_return Destinations{std::nullopt};
  if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
  auto found = co_await resolve(host, port, std::move(pool));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->empty())
    co_return std::unexpected(Error::io(std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
  Destinations out;
  for (const auto& endpoint : *found) out.emplace_back(endpoint.address());
  co_return out;
}

// The CONNECT reply's first bytes, for one destination.
asio::awaitable<Result<std::array<std::uint8_t, SOCKS_REPLY_HEAD_BYTES>>> socks_ask(
    Wire& wire, const std::string& host, const std::optional<asio::ip::address>& address, std::uint16_t port) {
  if (auto authenticated = co_await socks_authenticate(wire); !authenticated)
    co_return std::unexpected(std::move(authenticated.error()));
  // The name goes without the brackets of an IPv6 literal; a literal never
  // gets here as a name.
  auto request = socks_connect(wire.proxy, host, address, port);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (auto sent = co_await send_all(wire, *request); !sent) co_return std::unexpected(std::move(sent.error()));
  std::array<std::uint8_t, SOCKS_REPLY_HEAD_BYTES> head{};
  if (auto got = co_await read_exactly(wire, head); !got) co_return std::unexpected(std::move(got.error()));
  co_return head;
}

// As a direct dial does, an address the proxy could not reach gives way to
// the next, over a new connection to the proxy (this one has had its
// CONNECT); the last one's report stands.
asio::awaitable<Result<void>> socks_tunnel(Wire& wire, const std::string& host,
                                           const std::vector<std::optional<asio::ip::address>>& destinations,
                                           std::uint16_t port, asio::any_io_executor pool) {
  const std::string target = fmt::format("{}:{}", host, port);
  for (std::size_t i = 0;; ++i) {
    if (i > 0) {
      if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
      auto fresh = co_await dial_proxy(wire.proxy, pool);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      wire.stream = std::move(*fresh);
    }
    auto head = co_await socks_ask(wire, host, destinations[i], port);
    if (!head) co_return std::unexpected(std::move(head.error()));
    const bool last = i + 1 == destinations.size();
    if (!last && (*head)[0] == SOCKS_VERSION && socks_next_address_helps((*head)[1])) {
      WSSHIM_LOG(debug, LOG_TARGET, "proxy {} could not connect to {}: {}; trying the next address", wire.proxy.shown,
                 destinations[i] ? destinations[i]->to_string() : host, socks_reply_text((*head)[1]));
      continue;
    }
    auto rest = socks_reply_rest(wire.proxy, *head, target);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
    std::array<std::uint8_t, 255 + 2> bound{};
    co_return co_await read_exactly(wire, std::span(bound).first(*rest));
  }
}

}  // namespace

asio::awaitable<Result<void>> open_tunnel(ByteStream& stream, const Proxy& proxy, std::string host, std::uint16_t port,
                                          asio::any_io_executor resolver_pool) {
  Wire wire{stream, proxy, co_await asio::this_coro::cancellation_state};
  Result<void> opened;
  if (proxy.scheme == ProxyScheme::http) {
    opened = co_await http_tunnel(wire, fmt::format("{}:{}", host, port));
  } else {
    auto destinations = co_await socks_destinations(wire, host, port, resolver_pool);
    if (!destinations) co_return std::unexpected(std::move(destinations.error()));
    opened = co_await socks_tunnel(wire, host, *destinations, port, std::move(resolver_pool));
  }
  if (opened) WSSHIM_LOG(debug, LOG_TARGET, "tunnel through proxy {} to {}:{} open", proxy.shown, host, port);
  co_return opened;
}

asio::awaitable<Result<void>> open_socks_tunnel(ByteStream& stream, const Proxy& proxy, std::string host,
                                                std::span<const asio::ip::address> addresses, std::uint16_t port,
                                                asio::any_io_executor resolver_pool) {
  Wire wire{stream, proxy, co_await asio::this_coro::cancellation_state};
  const std::vector<std::optional<asio::ip::address>> destinations(addresses.begin(), addresses.end());
  if (destinations.empty())
    co_return std::unexpected(Error::io(std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
  co_return co_await socks_tunnel(wire, host, destinations, port, std::move(resolver_pool));
}

}  // namespace tandrel::ws
