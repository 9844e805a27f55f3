/*
 * Turns a socket already connected to a proxy into a byte path to the given host and port.
 * open_tunnel picks the HTTP or the SOCKS5 exchange by the proxy's scheme, and both run over a
 * Wire, which joins the socket to the caller's cancellation state and turns failed waits into
 * errors. The SOCKS5 exchange has a fixed order: method choice, login if wanted, address, CONNECT,
 * reply. On success either exchange has consumed the proxy's reply and nothing after it.
 */
#include "ws/proxy_tunnel.hpp"

#include "diag/log.hpp"
#include "ws/dial.hpp"
#include "ws/opening.hpp"
#include "ws/socks5.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <span>
#include <vector>

namespace tandrel::ws {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Socket waits hand back their error code as a tuple element instead of throwing, so each caller
// can pass it through Wire::failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* LOG_TARGET = "tandrel_ws";

// Padded base64 of `text`, used for the Basic credentials.
std::string base64(std::string_view text) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 7 bytes give 4 * 3 + 1 = 13. The resize below drops the NUL, leaving
  // 12.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The socket and the caller's cancellation, for each wait of a tunnel.
struct Wire {
  // Both references must outlive the tunnel's coroutines; the Wire owns neither.
  tcp::socket& socket;
  const Proxy& proxy;
  asio::cancellation_state cancel;

  // Any cancellation type counts. It is asked before a wait too, because a cancellation that
  // arrives between two waits has no pending operation to abort.
  [[nodiscard]] bool stopped() const { return cancel.cancelled() != asio::cancellation_type::none; }

  // The error of a wait that ended with `ec`: cancellation first, as the
  // two may have raced.
  [[nodiscard]] Error failure(const boost::system::error_code& ec) const {
    if (stopped()) return cancelled_error(Awaited::proxy_reply);
    // The proxy closed before its reply was whole, which says more to the user than a bare end of
    // file.
    if (ec == asio::error::eof) return Error::proxy(ProxyError::reply_incomplete, proxy.shown);
    return Error::io(ec);
  }
};

// async_write finishes only when all bytes are written or an error occurs, so the count is not
// needed. `bytes` is a view: its owner must live until this completes.
asio::awaitable<Result<void>> send_all(Wire& wire, std::span<const std::uint8_t> bytes) {
  if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
  auto [ec, n] = co_await asio::async_write(wire.socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return std::unexpected(wire.failure(ec));
  co_return Result<void>{};
}

// Exactly `into.size()` bytes: a SOCKS reply is read to its end and no
// further, so that nothing of the bridge's is taken.
asio::awaitable<Result<void>> read_exactly(Wire& wire, std::span<std::uint8_t> into) {
  if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
  auto [ec, n] = co_await asio::async_read(wire.socket, asio::buffer(into.data(), into.size()), use_tuple);
  if (ec) co_return std::unexpected(wire.failure(ec));
  co_return Result<void>{};
}

// The proxy's reply head, read under the opening's flood guard. Nothing
// may follow a 2xx head: neither a TLS server nor a WebSocket server speaks
// first. A refusal may carry a body, which is left unread.
asio::awaitable<Result<ResponseHead>> read_reply_head(Wire& wire) {
  std::vector<std::uint8_t> reply;
  FloodGuard guard;
  for (;;) {
    if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
    const std::size_t before = reply.size();
    // Room for one more chunk after what is already there. The buffer pointer is taken after the
    // resize, which may move the storage.
    reply.resize(before + READ_CHUNK);
    auto [ec, n] = co_await wire.socket.async_read_some(asio::buffer(reply.data() + before, READ_CHUNK), use_tuple);
    // Cuts the unfilled tail off, so that the parser doesn't take its zeros for reply bytes.
    reply.resize(before + n);
    if (ec) co_return std::unexpected(wire.failure(ec));
    if (!guard.on_read(n))
      co_return std::unexpected(Error::proxy(ProxyError::reply_too_long, wire.proxy.shown,
                                             fmt::format("{} bytes in at most {} reads", MAX_REPLY_BYTES, MAX_REPLY_READS)));
    // Parses from the first byte again on each round. The flag is the one HeadRules calls
    // allow_http10.
    auto head = parse_response_head(reply, true);
    if (!head) co_return std::unexpected(Error::proxy(ProxyError::bad_reply, wire.proxy.shown, head.error().inner()));
    // The head is still incomplete, so read on; the guard bounds how often this can happen.
    if (!*head) continue;
    const bool opens = (*head)->status >= 200 && (*head)->status < 300;
    // A 2xx head of 60 bytes in a reply of 64 fails here: the 4 extra bytes are already off the
    // socket and would be lost to the bridge's stream.
    if (opens && (*head)->length != reply.size())
      co_return std::unexpected(Error::proxy(ProxyError::bytes_after_reply, wire.proxy.shown));
    co_return std::move(**head);
  }
}

// `request` stays in this coroutine's frame while send_all works on a view of it. Any parsed head
// comes back from read_reply_head, so the status is judged only at the end, by
// check_connect_reply.
asio::awaitable<Result<void>> http_tunnel(Wire& wire, std::string_view target) {
  const std::string request = connect_request(wire.proxy, target);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (auto sent = co_await send_all(wire, bytes); !sent) co_return sent;
  auto reply = co_await read_reply_head(wire);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  WSSHIM_LOG(debug, LOG_TARGET, "proxy {} answered CONNECT {} with {}", wire.proxy.shown, target, reply->status);
  co_return check_connect_reply(wire.proxy, *reply, target);
}

// Method choice, then the login if the proxy wants it.
asio::awaitable<Result<void>> socks_authenticate(Wire& wire) {
  // The temporary greeting lives until the whole co_await expression is done, so the view send_all
  // holds stays valid.
  if (auto sent = co_await send_all(wire, socks_greeting(wire.proxy)); !sent) co_return sent;
  std::array<std::uint8_t, SOCKS_CHOICE_BYTES> choice{};
  if (auto got = co_await read_exactly(wire, choice); !got) co_return got;
  auto wanted = socks_login_wanted(wire.proxy, choice);
  if (!wanted) co_return std::unexpected(std::move(wanted.error()));
  // The proxy chose no authentication, and the CONNECT request may follow at once.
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
  // Tried before the scheme is looked at, so a literal host needs no lookup under either scheme.
  if (auto literal = literal_address(host)) co_return literal;
  // No address tells socks_connect to send the name, leaving the lookup to the proxy.
  if (wire.proxy.scheme == ProxyScheme::socks5h) co_return std::nullopt;
  if (wire.stopped()) co_return std::unexpected(cancelled_error(Awaited::proxy_reply));
  auto found = co_await resolve(host, port, std::move(pool));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->empty())
    co_return std::unexpected(Error::io(std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
  // Only the first result is used; this exchange makes a single CONNECT request.
  co_return found->front().address();
}

asio::awaitable<Result<void>> socks_tunnel(Wire& wire, const std::string& host, std::uint16_t port,
                                           std::string_view target, asio::any_io_executor pool) {
  // Authentication comes before the lookup, so a refused login costs no name resolution.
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
  // Checks the five bytes and works out how many remain, as that depends on the address type.
  auto rest = socks_reply_rest(wire.proxy, head, target);
  if (!rest) co_return std::unexpected(std::move(rest.error()));
  // Sized for the longest remainder: a 255-byte name and the 2-byte port. The content is dropped,
  // but it must be read, or the bridge's stream would begin with it.
  std::array<std::uint8_t, 255 + 2> bound{};
  co_return co_await read_exactly(wire, std::span(bound).first(*rest));
}

}  // namespace

std::string connect_request(const Proxy& proxy, std::string_view target) {
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  // Tests whether a user is present, not whether it is empty. User "u" with password "p" is
  // encoded from "u:p" as "dTpw".
  if (proxy.user) out += fmt::format("Proxy-Authorization: Basic {}\r\n", base64(*proxy.user + ":" + proxy.password));
  out += "\r\n";
  return out;
}

// The same 200 to 299 range decides in read_reply_head whether extra bytes are an error, so the
// two must change together.
Result<void> check_connect_reply(const Proxy& proxy, const ResponseHead& reply, std::string_view target) {
  if (reply.status >= 200 && reply.status < 300) return {};
  return std::unexpected(Error::proxy(ProxyError::refused, proxy.shown,
                                      fmt::format("{}: {}", target, Error::http_status(reply.status).inner())));
}

// `host` is taken by value and lives in the coroutine frame, while `socket` and `proxy` must be
// kept alive by the caller until completion. A failure leaves the socket open, possibly in the
// middle of an exchange.
asio::awaitable<Result<void>> open_tunnel(tcp::socket& socket, const Proxy& proxy, std::string host, std::uint16_t port,
                                          asio::any_io_executor resolver_pool) {
  Wire wire{socket, proxy, co_await asio::this_coro::cancellation_state};
  const std::string target = fmt::format("{}:{}", host, port);
  Result<void> opened;
  // Every scheme other than http takes the SOCKS5 path; the resolver pool matters only there.
  if (proxy.scheme == ProxyScheme::http) {
    opened = co_await http_tunnel(wire, target);
  } else {
    opened = co_await socks_tunnel(wire, host, port, target, std::move(resolver_pool));
  }
  if (opened) WSSHIM_LOG(debug, LOG_TARGET, "tunnel through proxy {} to {} open", proxy.shown, target);
  co_return opened;
}

}  // namespace tandrel::ws
