// udp-echo: a stand-in game server. Binds a login and a world port and
// echoes every datagram back to its sender from the port it arrived on.

#include "echo.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::expected<void, std::string> bind_socket(udp::socket& socket, const udp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Bind runs only after a successful open, so `ec` still holds the first error when the message
  // is built.
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return std::unexpected(fmt::format("bind {}:{}: {}", endpoint.address().to_string(), endpoint.port(), ec.message()));
  return {};
}

// "LOGIN WORLD\n", through a temporary file and a rename so that a reader
// polling for it never sees it half written.
std::expected<void, std::string> write_port_file(const std::string& path, unsigned login, unsigned world) {
  // The temporary name sits beside the target, "ports" becoming "ports.tmp", so the rename stays
  // within one directory.
  const std::string temp = path + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "w");
  if (!file) return std::unexpected(fmt::format("open {}: {}", temp, std::strerror(errno)));
  const bool written = std::fprintf(file, "%u %u\n", login, world) > 0;
  // fclose runs even after a failed fprintf, so the handle is released on both paths. Its result
  // counts as well, because fprintf fills a buffer and a write error may surface only at the
  // flush.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return std::unexpected(fmt::format("write {}: {}", temp, std::strerror(errno)));
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    return std::unexpected(fmt::format("rename {} to {}: {}", temp, path, std::strerror(errno)));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stand-in game server: echoes every datagram on the login and world ports", "udp-echo"};
  std::string listen = "127.0.0.1";
  std::uint16_t login_port = 9000;
  std::uint16_t world_port = 0;
  std::string port_file;
  bool quiet = false;
  app.add_option("--listen", listen, "IP address to bind")->capture_default_str();
  app.add_option("--login-port", login_port, "Login port; 0 picks a free port")->capture_default_str();
  auto* world = app.add_option("--world-port", world_port,
                               "World port; defaults to login port + 1 (or a free port when the login port is 0)");
  app.add_option("--port-file", port_file, "Write \"LOGIN WORLD\" ports to this file once bound");
  app.add_flag("--quiet", quiet, "No log lines");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A help request exits with 0 and any real parse error with 2, the code for bad arguments; 1
    // is kept for failures at run time.
    return app.exit(e) == 0 ? 0 : 2;
  }

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(listen, ec);
  if (ec) {
    fmt::print(stderr, "udp-echo: --listen {}: not an IP address\n", listen);
    return 2;
  }
  // The option tests true only when it was given, so an explicit 0 is kept while an omitted port
  // is derived: 9000 yields 9001, and 0 yields 0. 65535 is refused first because adding one would
  // wrap to 0 in 16 bits.
  if (!*world) {
    if (login_port == 65535) {
      fmt::print(stderr, "udp-echo: login port 65535 leaves no room for the world port; give --world-port\n");
      return 2;
    }
    world_port = login_port == 0 ? 0 : static_cast<std::uint16_t>(login_port + 1);
  }
  // Two zeros pass, since the system then picks a free port for each socket.
  if (login_port != 0 && login_port == world_port) {
    fmt::print(stderr, "udp-echo: login and world port must differ (both {})\n", login_port);
    return 2;
  }

  asio::io_context context(1);
  udp::socket login(context);
  udp::socket world_socket(context);
  // Sockets cannot be copied, so the list carries pointers to them.
  for (auto [socket, port] : {std::pair{&login, login_port}, std::pair{&world_socket, world_port}}) {
    if (auto bound = bind_socket(*socket, udp::endpoint(address, port)); !bound) {
      fmt::print(stderr, "udp-echo: {}\n", bound.error());
      return 1;
    }
  }
  // Read back from the sockets, because a requested 0 has by now been replaced with a real port.
  // Both binds come before the port file, so datagrams from a reader of that file queue in the
  // sockets until the loops start.
  const auto bound_login = login.local_endpoint().port();
  const auto bound_world = world_socket.local_endpoint().port();
  if (!port_file.empty()) {
    if (auto written = write_port_file(port_file, bound_login, bound_world); !written) {
      fmt::print(stderr, "udp-echo: {}\n", written.error());
      return 1;
    }
  }
  if (!quiet) fmt::print(stderr, "udp-echo: echoing on {} login={} world={}\n", listen, bound_login, bound_world);

  // The loops hold references to the sockets, which stay alive in main until run() has returned.
  // This one thread drives both loops.
  asio::co_spawn(context, udp_echo::echo_loop(login, "login", quiet), asio::detached);
  asio::co_spawn(context, udp_echo::echo_loop(world_socket, "world", quiet), asio::detached);
  context.run();
  return 1;  // the loops end only when a socket fails
}
