// udp-probe: plays the game client for the demo. Sends numbered datagrams
// alternately to the login and world port and reports each echo.

#include "probe.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <exception>

namespace asio = boost::asio;

int main(int argc, char** argv) {
  CLI::App app{"Sends numbered datagrams alternately to a login and a world port and times their echoes",
               "udp-probe"};
  std::string host = "127.0.0.1";
  std::uint16_t login_port = 9000;
  std::uint16_t world_port = 0;
  unsigned count = 10;
  std::size_t size = 32;
  unsigned timeout_ms = 2000;
  app.add_option("--host", host, "IP address to send to")->capture_default_str();
  app.add_option("--login-port", login_port, "Login port")->capture_default_str();
  auto* world = app.add_option("--world-port", world_port, "World port; defaults to login port + 1");
  app.add_option("--count", count, "Number of datagrams")->capture_default_str()->check(CLI::Range(1u, 1000000u));
  app.add_option("--size", size, "Payload bytes (at least the numbered header)")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{65507}));
  app.add_option("--timeout-ms", timeout_ms, "How long to wait for each echo")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help ends with 0 and a real parse error with 2, which keeps bad arguments apart from the 1
    // returned when echoes are missing.
    return app.exit(e) == 0 ? 0 : 2;
  }

  udp_probe::ProbePlan plan;
  boost::system::error_code ec;
  plan.host = asio::ip::make_address(host, ec);
  if (ec) {
    fmt::print(stderr, "udp-probe: --host {}: not an IP address\n", host);
    return 2;
  }
  // Tests whether the option was given, not its value, so the 0 that `world_port` starts with is
  // never taken for a choice. Omitted, it follows the login port, 9000 giving 9001; 65535 is
  // refused because the sum would wrap to 0.
  if (!*world) {
    if (login_port == 65535) {
      fmt::print(stderr, "udp-probe: login port 65535 leaves no room for the world port; give --world-port\n");
      return 2;
    }
    world_port = static_cast<std::uint16_t>(login_port + 1);
  }
  plan.login_port = login_port;
  plan.world_port = world_port;
  plan.count = count;
  plan.size = size;
  plan.timeout = std::chrono::milliseconds(timeout_ms);

  asio::io_context context(1);
  bool all_echoed = false;
  // The coroutine reaches `plan` and `all_echoed` through the lambda's captures, which live in the
  // lambda object and not in the coroutine frame. The lambda therefore needs a name that outlasts
  // run(); a temporary would leave the captures dangling.
  auto probe = [&]() -> asio::awaitable<void> { all_echoed = co_await udp_probe::run_probe(plan); };
  // An exception that leaves the probe arrives here as a pointer and is rethrown just to read its
  // text. `all_echoed` is then still false, so the exit code becomes 1.
  asio::co_spawn(context, probe(), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fmt::print(stderr, "udp-probe: {}\n", e.what());
    }
  });
  context.run();
  return all_echoed ? 0 : 1;
}
