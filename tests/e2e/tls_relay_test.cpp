// The relay over wss:// as servers really speak TLS: datagrams of every
// size each way, records merged and split, a socket to the bridge that
// fills up, session tickets at any moment and split over records, key
// updates, TLS 1.2, IPv6, close_notify where a close frame was due, and a
// TLS 1.2 server that asks to renegotiate.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"
#include "tls_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

// One datagram each way through the running relay.
void round_trip(GameClient& client, Bridge& bridge, const ShimOptions& options, const std::string& text) {
  ASSERT_TRUE(client.send(options.listen_login_port, text));
  auto up = bridge.read_frame(5s);
  ASSERT_TRUE(up.has_value()) << "'" << text << "' did not reach the bridge";
  EXPECT_EQ(split_relay_frame(up->payload), std::pair(options.ace_login_port, text));
  ASSERT_TRUE(bridge.send(relay_frame(options.ace_login_port, "re: " + text)));
  auto down = client.receive(5s);
  ASSERT_TRUE(down.has_value()) << "the answer to '" << text << "' did not reach the client";
  EXPECT_EQ(down->payload, "re: " + text);
}

// A datagram of `size` bytes that says which one it is.
std::string numbered(int number, std::size_t size) {
  std::string text = std::to_string(number) + ":";
  while (text.size() < size) text += static_cast<char>('a' + text.size() % 26);
  return text;
}

TEST(E2eTlsRelay, DatagramsOfEverySizeRecordsMergedAndAFullSocket) {
  auto pki = make_pki();
  BridgeConfig config = bridge_config(*pki);
  config.socket_buffer = 32 * 1024;  // fills soon while the bridge does not read
  Bridge bridge(config);
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  std::optional<Child> shim;
  GameClient client;
  ASSERT_TRUE(start_introduced(bridge, options, shim, client));

  // The largest datagram each way: longer than one read of ciphertext.
  const std::string largest = numbered(0, 4096);
  ASSERT_TRUE(client.send(options.listen_world_port, largest));
  auto up = bridge.read_frame(5s);
  ASSERT_TRUE(up.has_value()) << shim->wait(1s).err;
  EXPECT_EQ(split_relay_frame(up->payload), std::pair(options.ace_world_port, largest));
  ASSERT_TRUE(bridge.send(relay_frame(options.ace_world_port, largest)));
  auto down = client.receive(5s);
  ASSERT_TRUE(down.has_value()) << shim->wait(1s).err;
  EXPECT_EQ(down->payload, largest);

  // A burst from the bridge, a record each, reaching the shim in one read.
  constexpr int kBurst = 50;
  for (int i = 0; i < kBurst; ++i) {
    const std::string frame = relay_frame(options.ace_world_port, numbered(i, 100));
    ASSERT_TRUE(bridge.queue_records(frame, frame.size()));
  }
  ASSERT_EQ(bridge.held_records(), static_cast<std::size_t>(kBurst));
  ASSERT_TRUE(bridge.flush());
  for (int i = 0; i < kBurst; ++i) {
    auto got = client.receive(5s);
    ASSERT_TRUE(got.has_value()) << "datagram " << i << " of the burst is missing";
    EXPECT_EQ(got->payload, numbered(i, 100));
  }

  // Datagrams while the bridge reads nothing: the shim's socket fills, and
  // what is sealed goes out in parts. Datagrams the shim had no room for
  // are dropped by the system, but what arrives is whole and in order.
  constexpr int kSent = 3000;
  for (int i = 1; i <= kSent; ++i) ASSERT_TRUE(client.send(options.listen_world_port, numbered(i, 1400)));
  std::this_thread::sleep_for(300ms);
  int last = 0;
  int arrived = 0;
  while (last < kSent) {
    auto frame = bridge.read_frame(2s);
    if (!frame) break;
    auto relayed = split_relay_frame(frame->payload);
    ASSERT_TRUE(relayed.has_value());
    const int number = std::stoi(relayed->second);
    ASSERT_GT(number, last) << "out of order";
    ASSERT_EQ(relayed->second, numbered(number, 1400)) << "datagram " << number << " damaged";
    last = number;
    ++arrived;
  }
  EXPECT_GT(arrived, 100) << shim->err();
  round_trip(client, bridge, options, "after the full socket");
}

TEST(E2eTlsRelay, DatagramsReadyTogetherLeaveInOneRecordAndALoneOneAtOnce) {
  auto pki = make_pki();
  Bridge bridge(bridge_config(*pki));
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  std::optional<Child> shim;
  GameClient client;
  ASSERT_TRUE(start_introduced(bridge, options, shim, client));

  // Alone, a datagram leaves at once: nothing more comes to push it out.
  std::size_t before = bridge.records_received();
  ASSERT_TRUE(client.send(options.listen_login_port, "alone"));
  auto frame = bridge.read_frame(5s);
  ASSERT_TRUE(frame.has_value()) << shim->wait(1s).err;
  EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_login_port, std::string("alone")));
  EXPECT_EQ(bridge.records_received() - before, 1u);

  // Datagrams that wait together for the paused shim leave in one record.
  constexpr int kTogether = 10;
  ASSERT_TRUE(stop_shim(*shim));
  for (int i = 0; i < kTogether; ++i) ASSERT_TRUE(client.send(options.listen_login_port, numbered(i, 20)));
  before = bridge.records_received();
  shim->send_signal(SIGCONT);
  for (int i = 0; i < kTogether; ++i) {
    auto got = bridge.read_frame(5s);
    ASSERT_TRUE(got.has_value()) << "datagram " << i << " is missing";
    EXPECT_EQ(split_relay_frame(got->payload), std::pair(options.ace_login_port, numbered(i, 20)));
  }
  EXPECT_EQ(bridge.records_received() - before, 1u);
}

TEST(E2eTlsRelay, TicketsAndKeyUpdatesAtAnyMomentKeepTheRelayGoing) {
  auto pki = make_pki();
  Bridge bridge(long_ticket_config(*pki));
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  auto shim = start_wsshim(options);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  ASSERT_TRUE(bridge.accept(10s)) << shim->wait(1s).err;
  // Half a ticket comes before the upgrade reply, the rest after: the hello
  // has to wait for it, while nothing else reads.
  ASSERT_TRUE(bridge.queue_ticket());
  ASSERT_TRUE(bridge.flush_records(1));
  ASSERT_TRUE(bridge.open());
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(bridge.flush());
  ASSERT_TRUE(bridge.answer_hello(5s)) << shim->wait(1s).err;
  ASSERT_TRUE(shim->wait_for_err("bridge resolved", 5s)) << shim->err();
  GameClient client;
  ASSERT_TRUE(introduce(client, bridge, options)) << shim->err();

  // Half a ticket reaches the shim during the relay; a datagram then has to
  // wait for the rest of it before it can be sealed.
  ASSERT_TRUE(bridge.queue_ticket());
  ASSERT_GT(bridge.held_records(), 2u);
  ASSERT_TRUE(bridge.flush_records(1));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(client.send(options.listen_login_port, "during the ticket"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(bridge.flush());
  auto frame = bridge.read_frame(5s);
  ASSERT_TRUE(frame.has_value()) << shim->wait(1s).err;
  EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_login_port, std::string("during the ticket")));
  round_trip(client, bridge, options, "after the ticket");

  // Key updates, one asking for one back, between datagrams.
  for (bool requested : {false, true}) {
    ASSERT_TRUE(bridge.queue_key_update(requested));
    ASSERT_TRUE(bridge.flush());
    round_trip(client, bridge, options, requested ? "after an update asked back" : "after an update");
  }
  EXPECT_GE(bridge.key_updates_received(), 1u);
}

TEST(E2eTlsRelay, Tls12AndIpv6ServersRelay) {
  auto pki = make_pki();
  struct Case {
    const char* name;
    int max_version;
    bool ipv6;
  };
  for (const Case& c : {Case{"TLS 1.2 only", TLS1_2_VERSION, false}, Case{"IPv6 address", 0, true}}) {
    SCOPED_TRACE(c.name);
    BridgeConfig config = bridge_config(*pki);
    config.max_version = c.max_version;
    config.ipv6 = c.ipv6;
    std::unique_ptr<Bridge> bridge;
    try {
      bridge = std::make_unique<Bridge>(config);
    } catch (const std::runtime_error& error) {
      if (c.ipv6) GTEST_SKIP() << "no IPv6 on loopback: " << error.what();
      throw;
    }
    // The certificate names ::1 too; an address is checked, not sent.
    const ShimOptions options = tls_options(bridge->url(c.ipv6 ? "[::1]" : "127.0.0.1"), pki->file("ca.pem"));
    auto shim = start_greeted(*bridge, options);
    ASSERT_TRUE(shim.has_value()) << shim.error();
    EXPECT_EQ(bridge->server_name(), "");
    GameClient client;
    ASSERT_TRUE(introduce(client, *bridge, options)) << shim->err();
    round_trip(client, *bridge, options, c.name);
  }
}

TEST(E2eTlsRelay, BridgeThatEndsTlsEndsTheRunAtOnceWithItsReason) {
  auto pki = make_pki();
  struct Case {
    const char* name;
    bool during_opening;
    bool renegotiate;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"close_notify before the upgrade reply", true, false,
       "Error: connect ws bridge {url}\n\nCaused by:\n    0: WebSocket protocol error: Handshake not finished"},
      {"close_notify during the relay", false, false,
       "Error: ws read\n\nCaused by:\n    0: WebSocket protocol error: Connection reset without closing handshake"},
      {"renegotiation asked by a TLS 1.2 server", false, true,
       "TLS error: the bridge asked to renegotiate TLS, which wsshim does not do"},
      // The server waits for the answer: the refusal has to leave at once.
      {"renegotiation asked before the upgrade reply", true, true,
       "Error: connect ws bridge {url}\n\nCaused by:\n    0: TLS error: the bridge asked to renegotiate TLS, which "
       "wsshim does not do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeConfig config = bridge_config(*pki);
    if (c.renegotiate) config.max_version = TLS1_2_VERSION;
    Bridge bridge(config);
    const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
    auto shim = start_wsshim(options);
    ASSERT_TRUE(shim.has_value()) << shim.error();
    ASSERT_TRUE(bridge.accept(10s)) << shim->wait(1s).err;
    if (!c.during_opening) {
      ASSERT_TRUE(bridge.open() && bridge.answer_hello(5s)) << shim->wait(1s).err;
      GameClient client;
      ASSERT_TRUE(introduce(client, bridge, options)) << shim->err();
    }
    if (c.renegotiate) {
      ASSERT_TRUE(bridge.queue_renegotiation());
      ASSERT_TRUE(bridge.flush());
      // The shim refuses; the server gives up on the connection, with an
      // alert, as OpenSSL's does.
      EXPECT_FALSE(bridge.read_frame(5s).has_value());
      bridge.flush();
    } else {
      ASSERT_TRUE(bridge.close_notify());
    }
    // Well within the opening's deadline and without spinning.
    Finished run = shim->wait(10s);
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    std::string text = c.text;
    if (const auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, bridge.url());
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
  }
}

// A TLS 1.2 bridge that carries on after its renegotiation was refused: the
// relay goes on, and a later end of the connection is reported for what it
// is, not as the refusal.
TEST(E2eTlsRelay, RefusedRenegotiationIsNotTheReasonForALaterEnd) {
  auto pki = make_pki();
  struct Case {
    const char* name;
    bool reset;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a FIN", false,
       "Error: ws read\n\nCaused by:\n    0: WebSocket protocol error: Connection reset without closing handshake\n"},
      {"a reset", true, "Error: ws read\n\nCaused by:\n    0: IO error: Connection reset by peer (os error 104)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeConfig config = bridge_config(*pki);
    config.max_version = TLS1_2_VERSION;
    Bridge bridge(config);
    const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
    std::optional<Child> shim;
    GameClient client;
    ASSERT_TRUE(start_introduced(bridge, options, shim, client));

    ASSERT_TRUE(bridge.queue_renegotiation());
    ASSERT_TRUE(bridge.flush());
    // The shim's refusal comes back as an alert; the bridge leaves it unread
    // (OpenSSL's server side would give up on it) and goes on sending.
    std::this_thread::sleep_for(200ms);
    const std::size_t refusal = bridge.unread_by_bridge();
    EXPECT_GT(refusal, 0u) << "no refusal came";
    ASSERT_TRUE(bridge.send(relay_frame(options.ace_login_port, "after the refusal")));
    auto down = client.receive(5s);
    ASSERT_TRUE(down.has_value()) << shim->wait(1s).err;
    EXPECT_EQ(down->payload, "after the refusal");
    // And the shim still sends, sealed as before.
    ASSERT_TRUE(client.send(options.listen_login_port, "up after the refusal"));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(bridge.unread_by_bridge(), refusal) << "nothing went up after the refusal";

    if (c.reset) {
      bridge.reset();
    } else {
      bridge.end_writing();
    }
    Finished run = shim->wait(10s);
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("renegotiate"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace wsshim_e2e
