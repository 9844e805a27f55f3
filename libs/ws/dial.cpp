#include "ws/dial.hpp"

#include "diag/endpoint_text.hpp"
#include "diag/log.hpp"
#include "ws/awaited.hpp"
#include "ws/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace tandrel::ws {

static_assert(INPUT_WAIT_LIMIT == USER_TIMEOUT, "a peer that leaves its message unfinished gets as long as one that leaves ours untaken");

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

std::atomic<std::size_t> lookups_in_flight{0};

// Counts a lookup from its hand-over to the pool until the pool has run or
// dropped it.
class LookupTicket {
 public:
  LookupTicket() { ++lookups_in_flight; }
  LookupTicket(LookupTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LookupTicket& operator=(LookupTicket&&) = delete;
  ~LookupTicket() {
    if (held_) --lookups_in_flight;
  }

 private:
  bool held_ = true;
};

// Where a lookup on the pool meets the coroutine waiting for it. The waiter
// sleeps on `wake`, a timer that never expires on its own; the lookup, done,
// stores its result and has the timer cancelled on the waiter's executor.
// Once the waiter has gone (`abandoned`) the lookup touches nothing else.
struct LookupMeeting {
  std::mutex mutex;
  bool abandoned = false;
  std::optional<Result<std::vector<tcp::endpoint>>> result;
  // Used on the waiter's executor only; null once the waiter has gone.
  asio::steady_timer* wake = nullptr;
};

void lookup_on_pool(const std::shared_ptr<LookupMeeting>& meeting, const std::string& host, std::uint16_t port,
                    const asio::any_io_executor& waiter) {
  {
    std::lock_guard lock(meeting->mutex);
    if (meeting->abandoned) return;
  }
  Result<std::vector<tcp::endpoint>> addresses = std::unexpected(Error::io(
      std::make_error_code(std::errc::not_enough_memory), "failed to lookup address information: out of memory"));
  try {
    addresses = lookup_blocking(host, port);
  } catch (const std::bad_alloc&) {
    // The error above stands: the waiter is answered all the same.
  }
  std::lock_guard lock(meeting->mutex);
  // Not abandoned: the waiter is still waiting, so its executor still runs.
  if (meeting->abandoned) return;
  meeting->result = std::move(addresses);
  asio::post(waiter, [meeting] {
    if (meeting->wake != nullptr) meeting->wake->cancel();
  });
}

}  // namespace

std::size_t lookups_running() { return lookups_in_flight.load(); }

Result<std::uint16_t> dial_port(const Request& request) {
  if (request.port) return *request.port;
  if (request.scheme == "ws") return 80;
  if (request.scheme == "wss") return 443;
  return std::unexpected(Error::url(Url::unsupported_scheme));
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string host, std::uint16_t port,
                                                           asio::any_io_executor resolver_pool) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::connection));
  auto waiter = co_await asio::this_coro::executor;
  // The lookup's copy must not count as work: a lookup left behind must not
  // keep the waiter's event loop running.
  const asio::any_io_executor untracked = asio::prefer(waiter, asio::execution::outstanding_work.untracked);
  auto meeting = std::make_shared<LookupMeeting>();
  // The system resolver cannot be interrupted, so a cancelled wait must
  // not wait for it: the lookup runs on copies, and only the timer below
  // holds this coroutine.
  asio::steady_timer wake(waiter, asio::steady_timer::time_point::max());
  meeting->wake = &wake;
  asio::post(resolver_pool, [meeting, host = std::move(host), port, untracked, ticket = LookupTicket()] {
    lookup_on_pool(meeting, host, port, untracked);
  });
  co_await wake.async_wait(use_tuple);

  std::optional<Result<std::vector<tcp::endpoint>>> result;
  {
    std::lock_guard lock(meeting->mutex);
    meeting->wake = nullptr;
    meeting->abandoned = true;
    result = std::move(meeting->result);
  }
  if (!result) co_return std::unexpected(cancelled_error(Awaited::connection));
  co_return std::move(*result);
}

asio::awaitable<Result<tcp::socket>> connect_first(std::span<const tcp::endpoint> addresses) {
  auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::optional<Error> last_error;
  for (const auto& address : addresses) {
    // A cancelled dial tries no further address; the socket of a cancelled
    // attempt closes on the way out.
    if (cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::connection));
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(address, use_tuple);
    if (ec && cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::connection));
    if (!ec) {
      WSSHIM_LOG(debug, LOG_TARGET, "tcp connected to {}", diag::endpoint_text(address));
      co_return std::move(socket);
    }
    WSSHIM_LOG(debug, LOG_TARGET, "tcp connect to {} failed: {}", diag::endpoint_text(address), ec.message());
    last_error = Error::io(ec);
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(
      Error::io(std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"));
}

namespace {

Result<void> set_int_option(tcp::socket& socket, int level, int name, int value) {
  if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) != 0)
    return std::unexpected(Error::io(std::error_code(errno, std::system_category())));
  return {};
}

// A bridge host that vanishes sends neither FIN nor reset: without these,
// an idle connection would wait forever and a busy one for the kernel's
// retransmission limit (about 15 minutes).
Result<void> watch_for_dead_peer(tcp::socket& socket) {
  const std::pair<int, int> options[] = {
      {SOL_SOCKET, SO_KEEPALIVE},
      {IPPROTO_TCP, TCP_KEEPIDLE},
      {IPPROTO_TCP, TCP_KEEPINTVL},
      {IPPROTO_TCP, TCP_KEEPCNT},
      {IPPROTO_TCP, TCP_USER_TIMEOUT},
  };
  const int values[] = {1, static_cast<int>(KEEPALIVE_IDLE.count()), static_cast<int>(KEEPALIVE_INTERVAL.count()),
                        KEEPALIVE_COUNT, static_cast<int>(USER_TIMEOUT.count())};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (auto set = set_int_option(socket, options[i].first, options[i].second, values[i]); !set) return set;
  }
  return {};
}

}  // namespace

namespace {

// Lookup (unless `host` is a literal) and connect, TCP_NODELAY and
// dead-peer detection: the bridge's, or its proxy's.
asio::awaitable<Result<tcp::socket>> reach(const std::string& host, std::uint16_t port,
                                           asio::any_io_executor resolver_pool) {
  // Checked before each step: awaiting one after a cancellation could throw.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::vector<tcp::endpoint> addresses;
  if (auto literal = literal_address(host)) {
    addresses.emplace_back(*literal, port);
  } else {
    if (cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::connection));
    auto resolved = co_await resolve(host, port, std::move(resolver_pool));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    addresses = std::move(*resolved);
  }

  if (cancelled(cancel)) co_return std::unexpected(cancelled_error(Awaited::connection));
  auto socket = co_await connect_first(addresses);
  if (!socket) co_return socket;

  // Every send is flushed at once, so a small message must not wait for the
  // ACK of the one before it.
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(Error::io(ec));
  if (auto set = watch_for_dead_peer(*socket); !set) co_return std::unexpected(std::move(set.error()));
  co_return socket;
}

// reach() for the proxy: a wait it did not finish was for the proxy.
asio::awaitable<Result<tcp::socket>> reach_proxy(const Proxy& proxy, asio::any_io_executor resolver_pool) {
  WSSHIM_LOG(debug, LOG_TARGET, "connecting to proxy {} ({})", proxy.shown, proxy.variable);
  auto socket = co_await reach(proxy.host, proxy.port, std::move(resolver_pool));
  if (!socket && cancelled_while_awaiting(socket.error()) == Awaited::connection)
    co_return std::unexpected(cancelled_error(Awaited::proxy_connection));
  co_return socket;
}

// Whether the scheme may go on: "ws", and "wss" when built with TLS.
Result<void> check_scheme(const Request& request) {
  if (request.scheme == "ws") return {};
  if (request.scheme == "wss" && TlsSession::available()) return {};
  if (request.scheme == "wss") return std::unexpected(Error::url(Url::tls_not_compiled));
  return std::unexpected(Error::url(Url::unsupported_scheme));
}

}  // namespace

asio::awaitable<Result<ByteStream>> dial_proxy(const Proxy& proxy, asio::any_io_executor resolver_pool) {
  auto socket = co_await reach_proxy(proxy, std::move(resolver_pool));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return ByteStream(std::move(*socket));
}

asio::awaitable<Result<ByteStream>> dial(const Request& request, asio::any_io_executor resolver_pool) {
  auto port = dial_port(request);
  if (!port) co_return std::unexpected(std::move(port.error()));
  WSSHIM_LOG(debug, LOG_TARGET, "connecting to {}:{}", request.host, *port);

  Result<tcp::socket> socket = std::unexpected(cancelled_error(Awaited::connection));
  if (request.proxy) {
    socket = co_await reach_proxy(*request.proxy, std::move(resolver_pool));
  } else {
    socket = co_await reach(request.host, *port, std::move(resolver_pool));
  }
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The socket closes on the way out when the scheme is refused.
  if (auto checked = check_scheme(request); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return ByteStream(std::move(*socket));
}

}  // namespace tandrel::ws
