#include "shim/relay.hpp"

#include "diag/endpoint_text.hpp"
#include "diag/log.hpp"
#include "handshake.hpp"
#include "shim/forward.hpp"
#include "shim/greet.hpp"
#include "shim/log_target.hpp"
#include "shim/redact.hpp"
#include "ws/awaited.hpp"
#include "ws/dial.hpp"
#include "ws/proxy_env.hpp"
#include "ws/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <variant>

namespace tandrel_wsbridge::shim {

namespace {

using tandrel::diag::endpoint_text;
using tandrel::diag::Error;
using tandrel::diag::Result;

Result<SharedUdpSocket> bind_udp(const asio::any_io_executor& ex, const udp::endpoint& addr, const char* context) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(addr.protocol(), ec);
  if (!ec) socket.bind(addr, ec);
  if (ec) return std::unexpected(tandrel::diag::os_error(ec).context(fmt::format("{} {}", context, endpoint_text(addr))));
  return SharedUdpSocket(std::move(socket));
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The port the system gave a socket bound to port 0, for the start-up line.
udp::endpoint bound_endpoint(const SharedUdpSocket& socket, const udp::endpoint& asked) {
  boost::system::error_code ec;
  const auto bound = socket.socket().local_endpoint(ec);
  return ec ? asked : bound;
}

// " via proxy http://proxy:3128", or nothing when the bridge is dialled
// directly. The proxy is shown by scheme, host and port only.
std::string via_proxy(const tandrel::ws::Request& request) {
  return request.proxy ? fmt::format(" via proxy {}", request.proxy->shown) : std::string();
}

// The proxy the environment names for the bridge, if any; a proxy URL that
// cannot be used ends the run before anything is dialled.
Result<void> choose_proxy(tandrel::ws::Request& request) {
  auto proxy = tandrel::ws::proxy_from_environment(request.scheme, request.host);
  if (!proxy) return std::unexpected(proxy.error().to_error());
  request.proxy = std::move(*proxy);
  return {};
}

// Dial, upgrade and greet: the opening of the bridge connection, until the
// bridge's ServerHello has been accepted. The caller cancels it at the
// opening deadline; the step that was waiting then reports what did not
// arrive. `opened` receives the connection.
asio::awaitable<Result<void>> open_bridge(const tandrel::ws::Request& request, const Config& config,
                                          const std::string& bridge, asio::any_io_executor blocking_pool,
                                          std::optional<tandrel::ws::Connection>& opened) {
  // A cancelled step ends with its own report, not with an exception.
  co_await asio::this_coro::throw_if_cancelled(false);

  auto connected = co_await tandrel::ws::connect(request, std::move(blocking_pool));
  if (!connected) {
    const auto& error = connected.error();
    const auto awaited = tandrel::ws::cancelled_while_awaiting(error);
    Error cause = error.to_error();
    if (awaited == tandrel::ws::Awaited::connection) cause = Error(past_deadline("no connection to the bridge"));
    if (awaited == tandrel::ws::Awaited::tls_handshake) cause = Error(past_deadline("no TLS handshake from the bridge"));
    if (awaited == tandrel::ws::Awaited::opening_reply) cause = Error(past_deadline("no upgrade reply from the bridge"));
    if (awaited == tandrel::ws::Awaited::proxy_connection) cause = Error(past_deadline("no connection to the proxy"));
    if (awaited == tandrel::ws::Awaited::proxy_reply) cause = Error(past_deadline("no reply from the proxy"));
    co_return std::unexpected(std::move(cause).context(fmt::format("connect ws bridge {}{}", bridge, via_proxy(request))));
  }
  WSSHIM_LOG(info, LOG_TARGET, "ws connected to {}", bridge);

  // A reply longer than a hello can be is refused unread (accept_reply).
  connected->connection.keep_at_most(tandrel::ws::MessageKind::text, handshake::MAX_SERVER_HELLO_BYTES);
  connected->connection.keep_at_most(tandrel::ws::MessageKind::binary, handshake::MAX_SERVER_HELLO_BYTES);
  auto greeted = co_await perform_handshake(connected->connection, config);
  if (!greeted) co_return std::unexpected(std::move(greeted.error()));
  opened.emplace(std::move(connected->connection));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run(Config config, asio::any_io_executor blocking_pool) {
  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint login_addr(config.listen_ip, config.listen_login_port);
  const udp::endpoint world_addr(config.listen_ip, config.listen_world_port);

  auto login = bind_udp(ex, login_addr, "bind login udp socket on");
  if (!login) co_return std::unexpected(login.error());
  auto world = bind_udp(ex, world_addr, "bind world udp socket on");
  if (!world) co_return std::unexpected(world.error());

  // The URL is shown without its password wherever it appears; the ports
  // are the bound ones, which port 0 leaves to the system.
  const std::string bridge = redact_url(config.bridge);
  auto request = tandrel::ws::make_request(config.bridge);
  if (request) {
    if (auto chosen = choose_proxy(*request); !chosen) co_return std::unexpected(std::move(chosen.error()));
  }
  const std::string proxy =
      request && request->proxy ? fmt::format("{} ({})", via_proxy(*request), request->proxy->variable) : std::string();
  WSSHIM_LOG(info, LOG_TARGET, "listening udp {} (login) / {} (world); tagging ws frames as ace login={}, world={}; dialing {}{}",
             endpoint_text(bound_endpoint(*login, login_addr)), endpoint_text(bound_endpoint(*world, world_addr)),
             config.ace_login_port, config.ace_world_port, bridge, proxy);

  if (!request) co_return std::unexpected(request.error().to_error().context(fmt::format("invalid bridge url: {}", bridge)));

  // The opening races the deadline; whichever ends first cancels the
  // other, and the opening's own result says what happened.
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  asio::steady_timer deadline(ex, OPENING_DEADLINE);
  std::optional<tandrel::ws::Connection> opened;
  auto [order, thrown, outcome, timer_ec] =
      co_await make_parallel_group(
          asio::co_spawn(ex, open_bridge(*request, config, bridge, blocking_pool, opened), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  if (thrown) co_return tandrel::diag::fail(exception_text(thrown));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  co_return co_await run_with_sockets(std::move(*opened), config, std::move(*login), std::move(*world));
}

asio::awaitable<Result<void>> run_with_sockets(tandrel::ws::Connection connection, const Config& config,
                                               SharedUdpSocket login, SharedUdpSocket world) {
  using namespace asio::experimental::awaitable_operators;
  auto [send_side, recv_side] = std::move(connection).split();
  // Through a proxy the bridge is watched end to end beside the halves,
  // since the kernel's keep-alive reaches only the proxy
  // (SendSide::watch_bridge); a direct connection runs exactly the halves.
  std::optional<asio::awaitable<tandrel::ws::Result<void>>> watch;
  if (send_side.through_proxy()) watch.emplace(send_side.watch_bridge());
  // A relay frame is all the relay can use of a message: a longer one is
  // read and counted, not held, before it is refused; a text message is
  // refused whatever it holds.
  recv_side.keep_at_most(tandrel::ws::MessageKind::binary, frame::MAX_FRAME_BYTES);
  recv_side.keep_at_most(tandrel::ws::MessageKind::text, 0);
  ClientAddrCell cell;

  // Built before they are joined, so that the handles are handed over in a
  // known order: from here on the halves hold the only ones.
  auto ws_to_udp = forward_ws_to_udp(std::move(recv_side), login, world, cell, config.ace_login_port,
                                     config.ace_world_port);
  auto udp_to_ws = forward_udp_to_ws(std::move(send_side), std::move(login), std::move(world), std::move(cell),
                                     config.ace_login_port, config.ace_world_port);

  // The first half to finish wins; the other is cancelled at its waiting
  // point and has released everything when the join returns.
  std::variant<Result<void>, Result<void>> finished{std::in_place_index<0>, Result<void>{}};
  try {
    if (!watch) {
      finished = co_await (std::move(ws_to_udp) || std::move(udp_to_ws));
    } else {
      auto first = co_await (std::move(ws_to_udp) || std::move(udp_to_ws) || std::move(*watch));
      if (first.index() == 0) finished.emplace<0>(std::move(std::get<0>(first)));
      if (first.index() == 1) finished.emplace<1>(std::move(std::get<1>(first)));
      if (first.index() == 2) {
        // The watch ends only with the bridge's silence (or the failed
        // write of a ping).
        const auto& watched = std::get<2>(first);
        WSSHIM_LOG(debug, LOG_TARGET, "bridge watch ended: {}", watched ? "ok" : watched.error().text());
        if (!watched && watched.error().kind() == tandrel::ws::Kind::proxy)
          co_return std::unexpected(watched.error().to_error());
        if (!watched) co_return std::unexpected(watched.error().to_error().context("ws send"));
        co_return Result<void>{};
      }
    }
  } catch (...) {
    finished.emplace<1>(tandrel::diag::fail(exception_text(std::current_exception())));
  }

  if (finished.index() == 0) {
    WSSHIM_LOG(debug, LOG_TARGET, "ws→udp half exited: {}", tandrel::diag::debug_form(std::get<0>(finished)));
    co_return std::move(std::get<0>(finished));
  }
  WSSHIM_LOG(debug, LOG_TARGET, "udp→ws half exited: {}", tandrel::diag::debug_form(std::get<1>(finished)));
  co_return std::move(std::get<1>(finished));
}

}  // namespace tandrel_wsbridge::shim
