// The real wsshim between a game client (a UDP socket of the test), the
// devbridge bridge and the udp-echo game server, all on loopback: the relay
// itself, its clean and failed ends, and what the user reads on stderr.

#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <map>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

// Counts matches that do not overlap, because each search resumes behind the last match: "aa" is
// found twice in "aaaa". The needle must not be empty, or the search would stay in place and never
// end.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Byte i is seed + 7 * i cut to eight bits: from 'a' (97) come 97, 104, 111. As 7 is odd, the
// values repeat only after 256 bytes, so a smaller shift changes the data.
std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

// udp-echo and devbridge, and wsshim between them whose listen ports differ
// from the ACE ports (the udp-echo ports), so that a wrong stamp shows.
struct EchoRelay {
  UdpEcho echo;
  DevBridge bridge;
  ShimOptions options;
  // Members are destroyed in reverse order, so the shim is killed first, then the bridge, then the
  // echo server.
  Child shim;
};

// Starts each program before the one that needs its URL or ports. A test must still wait for the
// log line it depends on. On failure, programs already running are killed as their handles leave
// scope.
std::expected<EchoRelay, std::string> start_echo_relay(std::vector<std::string> bridge_options = {},
                                                       std::string listen_host = "127.0.0.1",
                                                       const LogFilter& log_filter = "info") {
  // The directory goes away when this function returns; by then the ports are held in the returned
  // structs.
  TempDir dir;
  auto echo = start_udp_echo(dir);
  if (!echo) return std::unexpected(echo.error());
  auto bridge = start_devbridge(dir, std::move(bridge_options));
  if (!bridge) return std::unexpected(bridge.error());
  ShimOptions options = shim_options(bridge->url(), std::move(listen_host));
  // shim_options leaves 9000 and 9001 here, but the echo server's ports are known only once it has
  // started.
  options.ace_login_port = echo->login_port;
  options.ace_world_port = echo->world_port;
  auto shim = start_wsshim(options, log_filter);
  if (!shim) return std::unexpected(shim.error());
  return EchoRelay{std::move(*echo), std::move(*bridge), std::move(options), std::move(*shim)};
}

// Sends one datagram and expects it back, whole, from the port it went to.
void expect_echo(GameClient& client, std::uint16_t port, const std::string& payload,
                 const std::string& expected_back) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. The helper takes the
  // next datagram to arrive, so no earlier echo may be outstanding.
  SCOPED_TRACE("port " + std::to_string(port) + ", " + std::to_string(payload.size()) + " bytes");
  ASSERT_TRUE(client.send(port, payload));
  auto back = client.receive(5s);
  ASSERT_TRUE(back.has_value()) << "no echo";
  EXPECT_EQ(back->from_port, port);
  EXPECT_EQ(back->payload.size(), expected_back.size());
  EXPECT_TRUE(back->payload == expected_back);
}

TEST(E2eRelay, DatagramsComeBackWholeFromThePortTheyWentTo) {
  auto relay = start_echo_relay();
  ASSERT_TRUE(relay.has_value()) << relay.error();
  ASSERT_TRUE(relay->shim.wait_for_err("bridge resolved", 10s)) << relay->shim.err();
  // With equal ports, an echo stamped with the ACE port instead of the listen port would go
  // unnoticed.
  ASSERT_NE(relay->options.listen_login_port, relay->echo.login_port);

  GameClient client;
  const auto login = relay->options.listen_login_port;
  const auto world = relay->options.listen_world_port;
  const std::string full = pattern(4096, 'a');
  const std::string oversized = pattern(5000, 'b');
  expect_echo(client, login, "login hello", "login hello");
  expect_echo(client, world, "world", "world");
  expect_echo(client, login, "", "");
  expect_echo(client, world, "", "");
  expect_echo(client, login, full, full);
  expect_echo(client, world, full, full);
  // A datagram too big for a relay frame is dropped with a warning, and
  // the relay goes on.
  ASSERT_TRUE(client.send(world, oversized));
  // receive returns the next datagram, so an echo of the oversized one arriving first would fail
  // this comparison.
  expect_echo(client, world, "after the big one", "after the big one");
  // The warning names the ACE world port rather than the listen port the client sent to.
  EXPECT_TRUE(relay->shim.wait_for_err(" WARN  tandrel_wsbridge::shim] dropping udp datagram of more than 4096 bytes "
                                       "from 127.0.0.1:" + std::to_string(client.port()) + " via :" +
                                           std::to_string(relay->echo.world_port) + "\n",
                                       1s))
      << relay->shim.err();

  // Each datagram reached the game server's socket of its own kind.
  ASSERT_TRUE(relay->echo.child.wait_for_err("world: echoed 17 bytes to 127.0.0.1:", 5s));
  // Login got a text, an empty and a full datagram, which makes 3; world got the same kinds plus
  // the 17 bytes of "after the big one", which makes 4. Relaying the oversized one would raise the
  // world count.
  EXPECT_EQ(count_of(relay->echo.child.err(), "udp-echo: login: echoed"), 3u) << relay->echo.child.err();
  EXPECT_EQ(count_of(relay->echo.child.err(), "udp-echo: world: echoed"), 4u) << relay->echo.child.err();
}

TEST(E2eRelay, DatagramsSentBeforeTheHandshakeAreRelayedAfterIt) {
  auto relay = start_echo_relay({"--hello-delay", "500"});
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // Connected and greeting: the sockets are bound, the bridge is still silent.
  ASSERT_TRUE(relay->shim.wait_for_err("ws connected to", 10s)) << relay->shim.err();

  GameClient client;
  // Both are sent while the bridge holds back its answer to the hello, so they must survive until
  // the handshake is done.
  ASSERT_TRUE(client.send(relay->options.listen_login_port, "early login"));
  ASSERT_TRUE(client.send(relay->options.listen_world_port, "early world"));
  ASSERT_FALSE(relay->shim.wait_for_err("bridge resolved", 1ms)) << "the hello was answered too soon to tell";

  // Keyed by source port because the two echoes may arrive in either order. If both came from one
  // port, the other lookup below would yield an empty string and fail.
  std::map<std::uint16_t, std::string> echoes;
  for (int i = 0; i < 2; ++i) {
    auto back = client.receive(5s);
    ASSERT_TRUE(back.has_value()) << "echo " << i << " missing; shim: " << relay->shim.err();
    echoes[back->from_port] = back->payload;
  }
  EXPECT_EQ(echoes[relay->options.listen_login_port], "early login");
  EXPECT_EQ(echoes[relay->options.listen_world_port], "early world");
  EXPECT_TRUE(relay->shim.wait_for_err("bridge resolved", 1s));
}

TEST(E2eRelay, BridgeClosingEndsTheRunWithStatus0) {
  struct Case {
    LogFilter filter;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // Without a filter, INFO lines appear but nothing tells how the relay halves ended. With debug,
  // the ws→udp half reports its end, since the peer's close reaches that one, and the other half
  // must stay unmentioned.
  const Case cases[] = {
      {std::nullopt,
       {" INFO  tandrel_wsbridge::shim] listening udp 127.0.0.1:", " INFO  tandrel_wsbridge::shim] ws connected to ws://",
        " INFO  tandrel_wsbridge::shim] bridge resolved 127.0.0.1 → 127.0.0.1"},
       {"DEBUG", "TRACE", "half exited"}},
      {"debug",
       {" DEBUG tandrel_wsbridge::shim] ws closed by peer\n",
        " DEBUG tandrel_wsbridge::shim] ws→udp half exited: Ok(())\n"},
       {"TRACE", "udp→ws half exited"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<unset>"));
    auto relay = start_echo_relay({"--close-after", "1"}, "127.0.0.1", c.filter);
    ASSERT_TRUE(relay.has_value()) << relay.error();
    ASSERT_TRUE(relay->shim.wait_for_err("bridge resolved", 10s)) << relay->shim.err();

    GameClient client;
    // The echo is the one frame the bridge relays before its close frame.
    expect_echo(client, relay->options.listen_login_port, "last one", "last one");
    Finished run = relay->shim.wait(5s);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("Error:"), std::string::npos) << run.err;
    for (const auto& line : c.shown) EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    for (const auto& text : c.hidden) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
  }
}

// The rejection comes within the handshake, after the WebSocket connection is up. The log must
// therefore show the connection but no resolved bridge, and the bridge's reason must be the last
// line.
TEST(E2eRelay, BridgeRejectingTheHelloEndsWithItsReason) {
  TempDir dir;
  auto bridge = start_devbridge(dir, {"--reject", "no such realm"});
  ASSERT_TRUE(bridge.has_value()) << bridge.error();

  auto run = run_wsshim(shim_options(bridge->url()));

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status, 1);
  EXPECT_NE(run->err.find("] ws connected to " + bridge->url() + "\n"), std::string::npos) << run->err;
  EXPECT_EQ(run->err.find("bridge resolved"), std::string::npos) << run->err;
  EXPECT_TRUE(run->err.ends_with("\nError: bridge rejected handshake: no such realm\n")) << run->err;
}

TEST(E2eRelay, PortInUseFailsTheBindAndNamesItsAddress) {
  // Should a bind wrongly succeed, the run still ends quickly on a refused connection, and the
  // comparison below fails on the different error text.
  RefusingTcpPort nobody;
  for (const char* socket_kind : {"login", "world"}) {
    SCOPED_TRACE(socket_kind);
    HeldUdpPort busy;
    ShimOptions options = shim_options("ws://127.0.0.1:" + std::to_string(nobody.port()) + "/");
    // A reference, so the assignment below changes only the option of the socket under test; the
    // other keeps its free port.
    auto& port = std::string_view(socket_kind) == "login" ? options.listen_login_port : options.listen_world_port;
    port = busy.port();

    auto run = run_wsshim(options);

    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 1);
    // Nothing is logged before the sockets are bound.
    EXPECT_EQ(run->err, "Error: bind " + std::string(socket_kind) + " udp socket on 127.0.0.1:" +
                            std::to_string(busy.port()) +
                            "\n\nCaused by:\n    Address already in use (os error 98)\n");
  }
}

TEST(E2eRelay, Ipv6ListenAddressIsShownInBracketsAndRelays) {
  // The probe binds ::1 and releases it at the end of the block. Its constructor throws where the
  // address cannot be bound, and the test is then skipped rather than failed.
  try {
    HeldUdpPort probe("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no ::1 on this machine: " << e.what();
  }
  auto relay = start_echo_relay({}, "::1");
  ASSERT_TRUE(relay.has_value()) << relay.error();
  ASSERT_TRUE(relay->shim.wait_for_err("bridge resolved", 10s)) << relay->shim.err();

  const auto login = relay->options.listen_login_port;
  const auto world = relay->options.listen_world_port;
  // This line is logged before "bridge resolved", so it is already in the collected stderr. The
  // brackets keep the address's colons apart from the one before the port.
  EXPECT_NE(relay->shim.err().find("] listening udp [::1]:" + std::to_string(login) + " (login) / [::1]:" +
                                   std::to_string(world) + " (world); tagging ws frames as ace login="),
            std::string::npos)
      << relay->shim.err();
  GameClient client("::1");
  expect_echo(client, login, "over v6 login", "over v6 login");
  expect_echo(client, world, "over v6 world", "over v6 world");
}

TEST(E2eRelay, UnreachableBridgeIsReportedWhateverTheLogFilter) {
  RefusingTcpPort nobody;
  const std::string url = "ws://127.0.0.1:" + std::to_string(nobody.port()) + "/";
  // Two causes are numbered from 0, whereas the single cause of a failed bind has no number. 111
  // is ECONNREFUSED on Linux.
  const std::string report = "Error: connect ws bridge " + url +
                             "\n\nCaused by:\n    0: IO error: Connection refused (os error 111)\n"
                             "    1: Connection refused (os error 111)\n";
  // "off" is tried in both letter cases: either must silence the log, but not the final error.
  for (const LogFilter& filter : {LogFilter{}, LogFilter{"off"}, LogFilter{"OFF"}}) {
    SCOPED_TRACE(filter.value_or("<unset>"));
    auto run = run_wsshim(shim_options(url), filter);

    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 1);
    EXPECT_EQ(run->err.find("ws connected"), std::string::npos) << run->err;
    // With logging off, the report is all of stderr. With the filter unset, log lines come before
    // it, so only the end is compared.
    if (filter) {
      EXPECT_EQ(run->err, report);
    } else {
      EXPECT_NE(run->err.find("; dialing " + url + "\n"), std::string::npos) << run->err;
      EXPECT_TRUE(run->err.ends_with("\n" + report)) << run->err;
    }
  }
}

TEST(E2eRelay, BridgeUrlTheBuilderRejectsIsReportedAfterTheStartUpLine) {
  // The space makes this URI invalid, so the run ends before any connection attempt and needs no
  // port that refuses.
  const std::string url = "ws://127.0.0.1:9/a b";
  auto run = run_wsshim(shim_options(url));

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1);
  // Both sockets were bound: the start-up line comes first.
  EXPECT_NE(run->err.find("; dialing " + url + "\nError: invalid bridge url: " + url +
                          "\n\nCaused by:\n    0: HTTP format error: invalid uri character\n"
                          "    1: invalid uri character\n"),
            std::string::npos)
      << run->err;
  EXPECT_TRUE(run->err.ends_with("    1: invalid uri character\n")) << run->err;
}

TEST(E2eRelay, BridgePasswordNeverReachesStderr) {
  RefusingTcpPort nobody;
  const std::string port = std::to_string(nobody.port());
  // Trace shows the WebSocket client's own lines too.
  auto run = run_wsshim(shim_options("ws://user:s3cret@127.0.0.1:" + port + "/"), "trace");

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1);
  EXPECT_EQ(run->err.find("s3cret"), std::string::npos) << run->err;
  // The user name stays and only the password is masked, alike in the log line and in the final
  // error.
  const std::string shown = "ws://user:***@127.0.0.1:" + port + "/";
  EXPECT_NE(run->err.find("; dialing " + shown + "\n"), std::string::npos) << run->err;
  EXPECT_TRUE(run->err.ends_with("\nError: connect ws bridge " + shown +
                                 "\n\nCaused by:\n    0: IO error: Connection refused (os error 111)\n"
                                 "    1: Connection refused (os error 111)\n"))
      << run->err;
}

}  // namespace
}  // namespace wsshim_e2e
