// devbridge: a stand-in for the remote WebSocket bridge. Accepts the shim's
// connections, answers the JSON hello and relays frames to UDP and back, or
// with --echo sends them straight back.

#include "port_file.hpp"
#include "session.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#if WSSHIM_TLS
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// "HOST:PORT", with an IPv6 host in brackets. The host must be a literal.
std::expected<tcp::endpoint, std::string> parse_listen(const std::string& text) {
  // Splitting at the last colon leaves an IPv6 address whole: [::1]:8080 gives [::1] and 8080, and
  // the brackets come off as a pair below. The size test keeps front and back off an empty host,
  // so :8080 goes on to fail as an address.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("--listen {}: expected HOST:PORT", text));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(fmt::format("--listen {}: {} is not an IP address", text, host));
  const std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text: 80x is refused there, and 70000 by the range test. Port 0 passes and leaves the choice
  // to the system.
  auto [end, parse_ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parse_ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
    return std::unexpected(fmt::format("--listen {}: {} is not a port number", text, port_text));
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Each step runs only while ec is clear, so the message tells of the first failure. reuse_address
// must be set before bind to count; on POSIX systems it lets a restarted program take its port
// back while old connections linger in TIME_WAIT.
std::expected<void, std::string> open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("listen on {}: {}", endpoint.address().to_string(), ec.message()));
  return {};
}

#if WSSHIM_TLS
// A server context for the certificate (chain) and key files: TLS 1.2 or
// newer, everything else as OpenSSL sets it by default.
std::expected<void, std::string> load_tls(asio::ssl::context& tls, const std::string& cert, const std::string& key) {
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1)
    return std::unexpected("cannot require TLS 1.2");
  boost::system::error_code ec;
  tls.use_certificate_chain_file(cert, ec);
  if (ec) return std::unexpected(fmt::format("--tls-cert {}: {}", cert, ec.message()));
  tls.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(fmt::format("--tls-key {}: {}", key, ec.message()));
  // Comparing key and certificate needs both loaded, so this comes last. A wrong pair stops the
  // start instead of showing up at a client's handshake.
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1)
    return std::unexpected(fmt::format("--tls-key {}: does not match the certificate in {}", key, cert));
  return {};
}
#endif

// `serve(socket, id)` gives the coroutine that serves one connection.
template <class Serve>
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const devbridge::BridgeOptions& options, Serve serve) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  unsigned next_id = 1;
  for (;;) {
    // Failures come back as ec rather than as exceptions, so one failed accept does not end the
    // loop.
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      devbridge::note(options, "accept failed: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    const unsigned id = next_id++;
    // co_spawn returns without waiting for the session, so the next accept can start while this
    // connection is served. The socket moves into the session; options is only borrowed and must
    // outlive it.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), id),
                   [&options, id](std::exception_ptr error) {
                     if (!error) return;
                     // An exception that leaves a session arrives here as a pointer and is
                     // rethrown only to read its text. The accept loop is not affected.
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       devbridge::note(options, "conn {}: ended by exception: {}", id, e.what());
                     }
                   });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The usage line names the program by the file name it was started under:
  // devbridge in the build tree, wsshim-devbridge once installed.
  std::string name = argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "";
  if (name.empty()) name = "devbridge";
  CLI::App app{"Stand-in for the remote WebSocket bridge: answers the hello and relays frames over UDP", name};
  std::string listen = "127.0.0.1:8080";
  std::string reject_reason;
  std::uint64_t close_after = 0;
  std::string port_file;
  bool quiet = false;
  unsigned hello_delay_ms = 0;
  app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free port")->capture_default_str();
  auto* reject = app.add_option("--reject", reject_reason, "Answer every hello with ok=false and this error");
  auto* close = app.add_option("--close-after", close_after,
                               "Close the WebSocket with a close frame after relaying N frames to the client");
  app.add_option("--port-file", port_file, "Write the bound port to this file once listening");
  app.add_option("--hello-delay", hello_delay_ms,
                 "Wait this many milliseconds before answering each hello, to stand for a slow bridge");
#if WSSHIM_TLS
  std::string tls_cert;
  std::string tls_key;
  auto* cert_option =
      app.add_option("--tls-cert", tls_cert, "Serve wss:// with this PEM certificate, or certificate chain, file");
  auto* key_option = app.add_option("--tls-key", tls_key, "The PEM private key of the --tls-cert certificate");
  // Each option needs the other, so one alone is a usage error and testing cert_option later is
  // enough.
  cert_option->needs(key_option);
  key_option->needs(cert_option);
#endif
  bool echo = false;
  app.add_flag("--echo", echo,
               "Play the game server too: send each frame straight back to the client instead of relaying it");
  app.add_flag("--quiet", quiet, "No log lines");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // CLI11's own error lists them last one first.
    std::vector<std::string> extras = app.remaining();
    std::reverse(extras.begin(), extras.end());
    return app.exit(CLI::ExtrasError(std::move(extras))) == 0 ? 0 : 2;
  } catch (const CLI::ParseError& e) {
    // exit prints the message and returns 0 for a help request. Other results are folded into 2,
    // which keeps usage errors apart from the 1 returned when startup fails.
    return app.exit(e) == 0 ? 0 : 2;
  }

  devbridge::BridgeOptions options;
  options.quiet = quiet;
  options.echo = echo;
  // An option tests true when it was given, so the optionals stay empty otherwise. This keeps
  // --close-after 0, which in relay mode closes before any frame, apart from no limit at all.
  if (*reject) options.reject_reason = reject_reason;
  if (*close) options.close_after = close_after;
  options.hello_delay = std::chrono::milliseconds(hello_delay_ms);

  auto endpoint = parse_listen(listen);
  if (!endpoint) {
    fmt::print(stderr, "devbridge: {}\n", endpoint.error());
    return 2;
  }
  // One thread runs everything, and the 1 tells asio so. Coroutines switch only where they wait,
  // so sessions need no locks.
  asio::io_context context(1);
#if WSSHIM_TLS
  std::optional<asio::ssl::context> tls;
  if (*cert_option) {
    tls.emplace(asio::ssl::context::tls_server);
    if (auto loaded = load_tls(*tls, tls_cert, tls_key); !loaded) {
      fmt::print(stderr, "devbridge: {}\n", loaded.error());
      return 1;
    }
  }
#endif
  tcp::acceptor acceptor(context);
  if (auto opened = open_acceptor(acceptor, *endpoint); !opened) {
    fmt::print(stderr, "devbridge: {}\n", opened.error());
    return 1;
  }
  // With --listen port 0 the endpoint still holds 0, so the real port is read back from the bound
  // acceptor.
  const auto port = acceptor.local_endpoint().port();
  // The file is written after listen has succeeded, so a script that sees it can connect at once;
  // connections queue until the loop starts. Failing to write it ends the program, since a waiting
  // script would never learn the port.
  if (!port_file.empty()) {
    if (auto written = devbridge::write_port_file(port_file, port); !written) {
      fmt::print(stderr, "devbridge: {}\n", written.error());
      return 1;
    }
  }
  const auto address = endpoint->address().to_string();
  devbridge::note(options, "listening on {}:{}", endpoint->address().is_v6() ? "[" + address + "]" : address, port);

#if WSSHIM_TLS
  if (tls) {
    auto serve = [&options, &tls](tcp::socket socket, unsigned id) {
      return devbridge::run_tls_session(std::move(socket), id, options, *tls);
    };
    // accept_loop keeps its own copy of serve, but the lambda refers to options and tls, which
    // must live as long as run does.
    asio::co_spawn(context, accept_loop(acceptor, options, serve), asio::detached);
    context.run();
    return 0;
  }
#endif
  auto serve = [&options](tcp::socket socket, unsigned id) {
    return devbridge::run_session(std::move(socket), id, options);
  };
  asio::co_spawn(context, accept_loop(acceptor, options, serve), asio::detached);
  // run goes on while work is pending, and the accept loop has an accept or a pause outstanding
  // until an accept is aborted.
  context.run();
  return 0;
}
