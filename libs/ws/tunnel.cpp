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

// A proxy's reply head, under the opening's flood guard for now. Nothing
// may follow a 2xx head: neither a TLS server nor a WebSocket server
// speaks first. A refusal may carry a body, which is left unread.
asio::awaitable<Result<ResponseHead>> read_connect_reply(Wire& wire) {
  FloodGuard guard;
  const std::string& shown = wire.proxy.shown;
  const HeadRules rules{
      .awaited = Awaited::proxy_reply,
      .allow_http10 = true,
      .on_read =
          [&guard, &shown](std::size_t bytes) -> Result<void> {
        if (guard.on_read(bytes)) return {};
        return std::unexpected(Error::proxy(ProxyError::reply_too_long, shown,
                                            fmt::format("{} bytes in at most {} reads", MAX_REPLY_BYTES, MAX_REPLY_READS)));
      },
      .ended = [&shown] { return Error::proxy(ProxyError::reply_incomplete, shown); },
      .unparsable = [&shown](const Error& error) { return Error::proxy(ProxyError::bad_reply, shown, error.inner()); },
  };
  auto got = co_await read_reply_head(wire.stream, rules);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const bool opens = got->head.status >= 200 && got->head.status < 300;
  if (opens && !got->leftover.empty()) co_return std::unexpected(Error::proxy(ProxyError::bytes_after_reply, shown));
  co_return std::move(got->head);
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

// socks5:// sends an address: a literal host's, or the first the lookup
// gives; socks5h:// sends a name unless the host is a literal.
asio::awaitable<Result<std::optional<asio::ip::address>>> socks_address(Wire& wire, const std::string& host,
                                                                      std::uint16_t port, asio::any_io_executor pool) {
  if (auto literal = literal_address(host)) co_return literal;
  if (wire.proxy.scheme == ProxyScheme::socks5h) co_return std::nullopt;
  if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
  auto found = co_await resolve(host, port, std::move(pool));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->empty())
    co_return std::unexpected(Error::io(std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
  co_return found->front().address();
}

asio::awaitable<Result<void>> socks_tunnel(Wire& wire, const std::string& host, std::uint16_t port,
                                           std::string_view target, asio::any_io_executor pool) {
  if (auto authenticated = co_await socks_authenticate(wire); !authenticated) co_return authenticated;
  auto address = co_await socks_address(wire, host, port, std::move(pool));
  if (!address) co_return std::unexpected(std::move(address.error()));
  // The name goes without the brackets of an IPv6 literal; a literal never
  // gets here as a name.
  auto request = socks_connect(wire.proxy, host, *address, port);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (auto sent = co_await send_all(wire, *request); !sent) co_return sent;
  std::array<std::uint8_t, SOCKS_REPLY_HEAD_BYTES> head{};
  if (auto got = co_await read_exactly(wire, head); !got) co_return got;
  auto rest = socks_reply_rest(wire.proxy, head, target);
  if (!rest) co_return std::unexpected(std::move(rest.error()));
  std::array<std::uint8_t, 255 + 2> bound{};
  co_return co_await read_exactly(wire, std::span(bound).first(*rest));
}

}  // namespace

asio::awaitable<Result<void>> open_tunnel(ByteStream& stream, const Proxy& proxy, std::string host, std::uint16_t port,
                                          asio::any_io_executor resolver_pool) {
  Wire wire{stream, proxy, co_await asio::this_coro::cancellation_state};
  const std::string target = fmt::format("{}:{}", host, port);
  Result<void> opened;
  if (proxy.scheme == ProxyScheme::http) {
    opened = co_await http_tunnel(wire, target);
  } else {
    opened = co_await socks_tunnel(wire, host, port, target, std::move(resolver_pool));
  }
  if (opened) WSSHIM_LOG(debug, LOG_TARGET, "tunnel through proxy {} to {} open", proxy.shown, target);
  co_return opened;
}

}  // namespace tandrel::ws
