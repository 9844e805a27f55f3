#include "shim/relay.hpp"

#include "diag/log.hpp"
#include "shim/endpoint_text.hpp"
#include "shim/forward.hpp"
#include "shim/greet.hpp"
#include "shim/log_target.hpp"
#include "shim/redact.hpp"
#include "ws/url.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <variant>

namespace tandrel_wsbridge::shim {

namespace {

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

}  // namespace

asio::awaitable<Result<void>> run(Config config, asio::any_io_executor blocking_pool) {
  const auto ex = co_await asio::this_coro::executor;
  const udp::endpoint login_addr(config.listen_ip, config.listen_login_port);
  const udp::endpoint world_addr(config.listen_ip, config.listen_world_port);

  auto login = bind_udp(ex, login_addr, "bind login udp socket on");
  if (!login) co_return std::unexpected(login.error());
  auto world = bind_udp(ex, world_addr, "bind world udp socket on");
  if (!world) co_return std::unexpected(world.error());

  // The URL is shown without its password wherever it appears.
  const std::string bridge = redact_url(config.bridge);
  WSSHIM_LOG(info, LOG_TARGET, "listening udp {} (login) / {} (world); tagging ws frames as ace login={}, world={}; dialing {}",
             endpoint_text(login_addr), endpoint_text(world_addr), config.ace_login_port, config.ace_world_port, bridge);

  auto request = tandrel::ws::make_request(config.bridge);
  if (!request) co_return std::unexpected(request.error().to_error().context(fmt::format("invalid bridge url: {}", bridge)));

  auto connected = co_await tandrel::ws::connect(*request, blocking_pool);
  if (!connected) co_return std::unexpected(connected.error().to_error().context(fmt::format("connect ws bridge {}", bridge)));
  WSSHIM_LOG(info, LOG_TARGET, "ws connected to {}", bridge);

  auto greeted = co_await perform_handshake(connected->connection, config);
  if (!greeted) co_return std::unexpected(std::move(greeted.error()));

  co_return co_await run_with_sockets(std::move(connected->connection), config, std::move(*login), std::move(*world));
}

asio::awaitable<Result<void>> run_with_sockets(tandrel::ws::Connection connection, const Config& config,
                                               SharedUdpSocket login, SharedUdpSocket world) {
  using namespace asio::experimental::awaitable_operators;
  auto [send_side, recv_side] = std::move(connection).split();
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
    finished = co_await (std::move(ws_to_udp) || std::move(udp_to_ws));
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
