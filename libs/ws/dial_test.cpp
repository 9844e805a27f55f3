// Dialling on loopback: ports, literal addresses and lookups, the order of
// addresses, refused connections, the scheme decided after the connect, the
// options on the connected socket, and a cancelled opening.
#include "diag/endpoint_text.hpp"
#include "ws/connection.hpp"
#include "ws/awaited.hpp"
#include "ws/dial.hpp"

#include "ws/test/run_coroutine.hpp"
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

namespace tandrel::ws {
namespace {

using asio::ip::tcp;
using test_bridge::Bridge;
using test_bridge::Script;

// The host is copied, not moved, because the Host header is still built from it: "h" with port
// 9000 gives "h:9000", and without a port just "h". The port stays an optional, so that
// dial_port() can tell a URL that names one from a URL that doesn't.
Request request_for(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Request request;
  request.scheme = std::move(scheme);
  request.host = host;
  request.port = port;
  request.host_header = port ? host + ":" + std::to_string(*port) : host;
  request.target = "/";
  request.key = "dGhlIHNhbXBsZSBub25jZQ==";
  return request;
}

// A port on which nothing listens: bound, so that nobody else takes it.
struct ClosedPort {
  // Bound but never put into listening, so the kernel refuses a connect to it at once. The object
  // must outlive the attempts made against it, or the port is free for others again.
  explicit ClosedPort(asio::io_context& context, const tcp::endpoint& where) : socket(context) {
    socket.open(where.protocol());
    socket.bind(where);
  }
  // Read back from the socket, because the tests bind to port 0 and the kernel picks the real one.
  tcp::endpoint endpoint() const { return socket.local_endpoint(); }
  tcp::socket socket;
};

// The text and report of connect(), or "connected".
struct Dialled {
  std::string text;
  std::string report;
};

// `pool` is never run: a dial that needs no lookup must not use it, and one
// that did would never finish.
Dialled dial_with_idle_pool(asio::io_context& context, const Request& request) {
  asio::io_context idle_pool;
  auto out = test::run_coroutine(context, [&]() -> asio::awaitable<Dialled> {
    auto connected = co_await connect(request, idle_pool.get_executor());
    if (connected) co_return Dialled{"connected", ""};
    // text() is the one-line message; report() also shows the chain of causes that to_error()
    // builds.
    co_return Dialled{connected.error().text(), connected.error().to_error().report()};
  });
  // An empty result means the coroutine never ended. It becomes a text that no test expects, so a
  // hang shows up as a failed comparison.
  return out.value_or(Dialled{"did not finish", ""});
}

TEST(Dial, PortComesFromTheUrlElseTheScheme) {
  EXPECT_EQ(dial_port(request_for("ws", "h", std::nullopt)), 80);
  EXPECT_EQ(dial_port(request_for("wss", "h", std::nullopt)), 443);
  EXPECT_EQ(dial_port(request_for("ws", "h", 9000)), 9000);
  // An explicit port is taken before the scheme is looked at, so even "http" and an empty scheme
  // get through here.
  EXPECT_EQ(dial_port(request_for("http", "h", 8080)), 8080);
  EXPECT_EQ(dial_port(request_for("", "h", 8080)), 8080);
  // "WS" is among the failures because the scheme is compared with case: only lower-case "ws" and
  // "wss" have a default port.
  for (const char* scheme : {"http", "", "WS"}) {
    auto port = dial_port(request_for(scheme, "h", std::nullopt));
    ASSERT_FALSE(port.has_value()) << scheme;
    EXPECT_EQ(port.error().text(), "URL error: URL scheme not supported");
  }
}

TEST(Dial, OnlySocketAddressLiteralsSkipTheLookup) {
  EXPECT_EQ(literal_address("127.0.0.1"), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(literal_address("[::1]"), asio::ip::make_address("::1"));
  // An IPv6 literal counts only inside brackets and an IPv4 one only without them. Everything
  // else, "127.0.0" and an unclosed bracket included, is a name for the resolver.
  for (const char* host : {"localhost", "::1", "[127.0.0.1]", "127.0.0", "[::1", "bridge.example"})
    EXPECT_EQ(literal_address(host), std::nullopt) << host;
}

TEST(Dial, RefusedConnectionShowsTheSystemErrorAsCause) {
  asio::io_context context;
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    ClosedPort closed(context, tcp::endpoint(asio::ip::make_address(address), 0));
    const auto ip = closed.endpoint().address();
    // IPv6 needs its brackets here: a bare "::1" is no literal to literal_address(), so it would
    // go to a lookup on the pool that is never run.
    const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    const Dialled out = dial_with_idle_pool(context, request_for("ws", host, closed.endpoint().port()));
    EXPECT_EQ(out.text, "IO error: Connection refused (os error 111)");
    // The system's message appears twice because text() already includes it after "IO error: " and
    // to_error() then adds it again as the cause.
    EXPECT_EQ(out.report,
              "IO error: Connection refused (os error 111)\n\nCaused by:\n    Connection refused (os error 111)");
    // An io_context that has run out of work stays stopped, and the next run would return at once
    // without starting the coroutine.
    context.restart();
  }
}

#if !WSSHIM_TLS
TEST(Dial, WssIsRefusedAfterTheConnectWithoutSendingAByte) {
  Bridge server;
  server.play(Script());
  asio::io_context context;
  const Dialled out = dial_with_idle_pool(context, request_for("wss", "127.0.0.1", server.port()));
  server.finish();
  EXPECT_EQ(out.text, "URL error: TLS support not compiled in");
  EXPECT_EQ(out.report, "URL error: TLS support not compiled in\n\nCaused by:\n    TLS support not compiled in");
  // An accepted connection with nothing received places the refusal between the connect and the
  // first write.
  EXPECT_TRUE(server.accepted());
  EXPECT_TRUE(server.client_closed());
  EXPECT_EQ(server.received(), "");
}
#endif

TEST(Dial, OtherSchemesAreRefused) {
  asio::io_context context;
  // Without a port: refused before any lookup (the idle pool would hang it).
  for (const char* scheme : {"http", ""}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(dial_with_idle_pool(context, request_for(scheme, "bridge.example", std::nullopt)).text,
              "URL error: URL scheme not supported");
    context.restart();
  }
  // With a port: after the TCP connect, and nothing is sent.
  for (const char* scheme : {"http", ""}) {
    SCOPED_TRACE(scheme);
    // A new server for each scheme, so that received() speaks of this attempt alone. With a port
    // given, dial_port() succeeds and only the later check of the scheme can refuse.
    Bridge server;
    server.play(Script());
    EXPECT_EQ(dial_with_idle_pool(context, request_for(scheme, "127.0.0.1", server.port())).text,
              "URL error: URL scheme not supported");
    server.finish();
    EXPECT_TRUE(server.accepted());
    EXPECT_EQ(server.received(), "");
    context.restart();
  }
}

TEST(Dial, HostNameIsLookedUpOnThePool) {
  // A minimal root without /etc/hosts has no name for loopback at all.
  addrinfo hints{};
  // IPv4 only, so that the probe asks for the kind of address the test needs.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The skip returns from the test body, so it has to come before the pool's thread starts: the
  // future made by std::async waits in its destructor, and the work guard would keep run() from
  // ever ending.
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0)
    GTEST_SKIP() << "\"localhost\" does not resolve to an IPv4 address on this machine (no /etc/hosts?)";
  ::freeaddrinfo(found);

  Bridge server;
  server.play(Script().open());

  asio::io_context pool;
  // Without this guard run() could find no work and return before the lookup is handed over,
  // leaving no thread to do it.
  auto pool_work = asio::make_work_guard(pool);
  // run() returns the number of handlers it executed; the future carries that count back to the
  // test.
  std::future<std::size_t> pool_handlers = std::async(std::launch::async, [&] { return pool.run(); });

  asio::io_context context;
  const auto main_thread = std::this_thread::get_id();
  auto resumed_on_main = test::run_coroutine(context, [&]() -> asio::awaitable<bool> {
    auto connected = co_await connect(request_for("ws", "localhost", server.port()), pool.get_executor());
    // EXPECT rather than ASSERT, because ASSERT leaves with a plain return, which a coroutine does
    // not allow.
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().text());
    // Compared after the co_await: had the coroutine gone on running on the pool's thread once the
    // lookup was over, the ids would differ.
    co_return std::this_thread::get_id() == main_thread;
  });
  // The guard must go first, since get() waits for run() to return and run() does not return while
  // the guard holds it.
  pool_work.reset();
  // At least one handler ran on the pool, which shows that the lookup was done there and not on
  // the main context.
  EXPECT_GE(pool_handlers.get(), 1u);
  EXPECT_EQ(resumed_on_main, true);
  server.finish();
  // The header keeps the name from the URL, not the address it resolved to. The search stops at
  // the colon because the port differs from run to run.
  EXPECT_NE(server.request_head().find("\r\nHost: localhost:"), std::string::npos);
}

TEST(Dial, NagleIsOffAndDeadPeerDetectionOnForTheConnection) {
  Bridge server;
  server.play(Script().open());
  asio::io_context context;
  // TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT, TCP_USER_TIMEOUT.
  auto values = test::run_coroutine(context, [&]() -> asio::awaitable<std::vector<int>> {
    // The context can stand in for the pool because a literal address needs no lookup. `connected`
    // has to stay in scope until the last getsockopt(), as it owns the connection being examined.
    auto connected = co_await connect(request_for("ws", "127.0.0.1", server.port()), context.get_executor());
    // An empty vector cannot equal the six expected values, so a failed connect fails the test at
    // the end.
    if (!connected) co_return std::vector<int>{};
    const int fd = test_bridge::client_socket_to(server.port());
    std::vector<int> out;
    const std::pair<int, int> options[] = {{IPPROTO_TCP, TCP_NODELAY},  {SOL_SOCKET, SO_KEEPALIVE},
                                           {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL},
                                           {IPPROTO_TCP, TCP_KEEPCNT},  {IPPROTO_TCP, TCP_USER_TIMEOUT}};
    for (auto [level, name] : options) {
      // Starts at -1, which is none of the expected values, so a call that fails cannot pass for a
      // real setting.
      int value = -1;
      socklen_t size = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0) << std::strerror(errno);
      out.push_back(value);
    }
    co_return out;
  });
  server.finish();
  // In the order of `options`, and written as numbers so that a changed constant in dial.hpp shows
  // up here. For an idle peer 10 s of silence and 4 probes 5 s apart make 30 s, the same as the
  // user timeout of 30000 ms.
  EXPECT_EQ(values, (std::vector<int>{1, 1, 10, 5, 4, 30000}));
}

// Takes the request by value so that the coroutine's frame owns it while connect() uses it. A
// connection that does succeed is dropped on return, and std::nullopt stands for it.
asio::awaitable<std::optional<Error>> connect_error(Request request, asio::any_io_executor pool) {
  auto connected = co_await connect(request, std::move(pool));
  if (connected) co_return std::nullopt;
  co_return connected.error();
}

// connect() for `request`, cancelled (terminal) once `trigger` finishes.
// Returns its error, or std::nullopt if it connected or did not end.
std::optional<Error> cancelled_connect(asio::io_context& context, const Request& request,
                                       asio::any_io_executor pool, asio::awaitable<void> trigger) {
  // Declared ahead of both coroutines because the first one's handler is bound to its slot and the
  // second one's handler emits it.
  asio::cancellation_signal stop;
  std::optional<Error> error;
  bool ended = false;
  asio::co_spawn(context, connect_error(request, std::move(pool)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr thrown, std::optional<Error> out) {
                   // Set apart from `error`, since an empty error alone could mean either a
                   // successful connect or one that never ended.
                   ended = true;
                   if (thrown) ADD_FAILURE() << "connect() threw";
                   error = std::move(out);
                 }));
  // Terminal is the type of cancellation that a coroutine started with co_spawn reacts to by
  // default. The signal is emitted from a handler on the same context, so it never runs at the
  // same time as the coroutine it cancels.
  asio::co_spawn(context, std::move(trigger), [&](std::exception_ptr) { stop.emit(asio::cancellation_type::terminal); });
  // Returns as soon as no work is left, so the ten seconds are a limit for a hang and not a delay.
  context.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "connect() did not end";
  return error;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::size_t open_descriptors() {
  // The descriptor opened to read the directory is counted too, in the same way on each call, so
  // only the difference between two counts means something.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator{}));
}

TEST(Dial, CancelledOpeningSaysWhatItWaitedForAndLetsTheSocketGo) {
  const auto expect_cancelled = [](const std::optional<Error>& error, Awaited awaited, const char* text) {
    // Ends the lambda before the dereferences below if there is no error. It does not end the
    // test, whose later checks still run.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(cancelled_while_awaiting(*error), awaited);
    EXPECT_EQ(error->io_code(), std::errc::operation_canceled);
    EXPECT_EQ(error->text(), text);
  };
  {
    SCOPED_TRACE("a lookup that never answers");
    asio::io_context context;
    // An optional, so that the pool can be destroyed in the middle of the test.
    std::optional<asio::io_context> stuck_pool(std::in_place);  // never run
    expect_cancelled(cancelled_connect(context, request_for("ws", "localhost", 9), stuck_pool->get_executor(),
                                       pause(std::chrono::milliseconds(50))),
                     Awaited::connection, "IO error: Operation canceled while waiting for a connection");
    // Abandoned, not forgotten: it counts until the pool has dropped it.
    EXPECT_EQ(lookups_running(), 1u);
    // Destroying an io_context destroys the handlers still queued on it, and the abandoned lookup
    // is one of them.
    stuck_pool.reset();
    EXPECT_EQ(lookups_running(), 0u);
  }
  {
    SCOPED_TRACE("a connect that never completes");
    asio::io_context context;
    // Backlog 0 holds one connection, never accepted; the next SYNs are dropped.
    tcp::acceptor full(context);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    tcp::socket filler(context);
    filler.connect(full.local_endpoint());
    // A listening socket turns readable once a connection waits in its queue. Only then is the
    // queue known to be full; an earlier attempt might still find room and connect.
    pollfd queued{full.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 5000), 1) << "the filler was not queued";
    // Counted after the listener and the filler are open, so that only a socket left behind by the
    // cancelled connect can change the number.
    const std::size_t descriptors = open_descriptors();
    expect_cancelled(cancelled_connect(context, request_for("ws", "127.0.0.1", full.local_endpoint().port()),
                                       context.get_executor(), pause(std::chrono::milliseconds(100))),
                     Awaited::connection, "IO error: Operation canceled while waiting for a connection");
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  {
    SCOPED_TRACE("a bridge that never answers the upgrade");
    asio::io_context context;
    tcp::acceptor listening(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Declared outside the coroutine below so that it stays open after the request is read. Closed
    // earlier, it would end the opening with an error of its own instead of leaving the client
    // waiting.
    tcp::socket peer(context);
    // Cancelled once the request head is in: the client then waits for the reply.
    const auto request_read = [&]() -> asio::awaitable<void> {
      co_await listening.async_accept(peer, asio::use_awaitable);
      std::string head;
      co_await asio::async_read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    };
    expect_cancelled(cancelled_connect(context, request_for("ws", "127.0.0.1", listening.local_endpoint().port()),
                                       context.get_executor(), request_read()),
                     Awaited::opening_reply, "IO error: Operation canceled while waiting for the upgrade reply");
    // The client has closed its socket: the peer reads the end.
    char byte = 0;
    boost::system::error_code ec;
    peer.read_some(asio::buffer(&byte, 1), ec);
    // End of stream means an orderly close by the client, whereas a reset would give another code.
    EXPECT_EQ(ec, asio::error::eof);
  }
  // The bare error code is not enough: an ordinary I/O error with operation_canceled names no
  // awaited step.
  EXPECT_EQ(cancelled_while_awaiting(Error::io(std::make_error_code(std::errc::operation_canceled))), std::nullopt);
}

TEST(Dial, AddressesAreTriedInOrderUntilOneAccepts) {
  asio::io_context context;
  ClosedPort closed_v4(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClosedPort closed_v6(context, tcp::endpoint(asio::ip::make_address("::1"), 0));
  tcp::acceptor listening(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  auto texts = test::run_coroutine(context, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // The address family changes between the first two attempts, so a socket opened for one
    // address could not serve the next. The remote endpoint then shows that the third was reached
    // after two refusals.
    const std::vector<tcp::endpoint> last_accepts = {closed_v6.endpoint(), closed_v4.endpoint(),
                                                     listening.local_endpoint()};
    auto socket = co_await connect_first(last_accepts);
    out.push_back(socket ? diag::endpoint_text(socket->remote_endpoint()) : socket.error().text());

    const std::vector<tcp::endpoint> none_accepts = {closed_v4.endpoint(), closed_v6.endpoint()};
    socket = co_await connect_first(none_accepts);
    out.push_back(socket ? "connected" : socket.error().text());

    // With no addresses there is no attempt whose error could be passed on, so the result carries
    // a message of its own with invalid_argument as its code.
    socket = co_await connect_first({});
    out.push_back(socket ? "connected" : socket.error().text());
    if (!socket) {
      EXPECT_EQ(socket.error().io_code(), std::errc::invalid_argument);
    }
    co_return out;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{diag::endpoint_text(listening.local_endpoint()),
                                             "IO error: Connection refused (os error 111)",
                                             "IO error: could not resolve to any address"}));
}

}  // namespace
}  // namespace tandrel::ws
