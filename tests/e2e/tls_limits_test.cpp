// The limits of ws:// hold over wss:// when the bridge's records carry
// nothing for the frames: a turn ends after a turn's worth of records, the
// session's own answers wait in a bounded backlog, and the opening's
// deadline holds against a server that never stops talking TLS. And the
// limits of the frames themselves, over TLS.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"
#include "tls_fixture.hpp"

#include "ws/byte_stream.hpp"
#include "ws/peer_wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Key updates that ask for answers, pushed without reading until the shim
// takes no more for a second, or `cap` bytes have gone: the bytes pushed.
std::size_t push_key_updates_unread(Bridge& bridge, std::size_t cap) {
  std::size_t pushed = 0;
  auto progress = Clock::now();
  while (pushed < cap && Clock::now() - progress < 1s) {
    if (bridge.held_bytes() == 0) {
      for (int i = 0; i < 500; ++i) {
        if (!bridge.queue_key_update(true)) {
          ADD_FAILURE() << "the bridge could not make a key update";
          return pushed;
        }
      }
    }
    const std::size_t before = bridge.held_bytes();
    bridge.flush_now();
    if (bridge.held_bytes() < before) {
      pushed += before - bridge.held_bytes();
      progress = Clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return pushed;
}

// The shim answers every key update that asks for one at once, in the order
// it reads them; so the number of its answers that come before the probe's
// frame tells how much of the flood it had read when it sent the probe. They
// are counted in the stream, not when the bridge gets to read it: a bridge
// slowed by load would also count the answers that followed the probe.
TEST(E2eTlsLimits, RecordsThatCarryNothingLetDatagramsThrough) {
  auto pki = make_pki();
  struct Case {
    const char* name;
    int bytes_per_mark;  // one-byte records before each key update
  };
  constexpr int kMarks = 600;
  // The one-byte records hold a message that never ends: a binary fragment
  // announced at the start, never finished.
  for (const Case& c : {Case{"key updates asking for one back", 0}, Case{"records of one byte each", 100}}) {
    SCOPED_TRACE(c.name);
    Bridge bridge(bridge_config(*pki));
    const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
    std::optional<Child> shim;
    GameClient client;
    ASSERT_TRUE(start_introduced(bridge, options, shim, client));

    // The whole flood waits for the paused shim, then the probe.
    ASSERT_TRUE(stop_shim(*shim));
    const std::size_t fragment = static_cast<std::size_t>(kMarks * c.bytes_per_mark);
    if (fragment > 0) {
      const std::string head{'\x02', '\x7E', static_cast<char>(fragment >> 8), static_cast<char>(fragment & 0xFF)};
      ASSERT_TRUE(bridge.queue_records(head, head.size()));
    }
    for (int i = 0; i < kMarks; ++i) {
      ASSERT_TRUE(bridge.queue_records(std::string(static_cast<std::size_t>(c.bytes_per_mark), 'x'), 1));
      ASSERT_TRUE(bridge.queue_key_update(true));
    }
    ASSERT_TRUE(bridge.flush());
    ASSERT_TRUE(client.send(options.listen_login_port, "probe"));
    shim->send_signal(SIGCONT);

    auto frame = bridge.read_frame(10s);
    ASSERT_TRUE(frame.has_value()) << shim->wait(1s).err;
    EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_login_port, std::string("probe")));
    EXPECT_LT(bridge.key_updates_before_data(), static_cast<std::size_t>(kMarks / 2))
        << "the probe waited for most of the flood";
  }
}

TEST(E2eTlsLimits, AnswersThatTheBridgeDoesNotReadStopTheReading) {
  auto pki = make_pki();
  BridgeConfig config = bridge_config(*pki);
  config.socket_buffer = 64 * 1024;
  Bridge bridge(config);
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  std::optional<Child> shim;
  GameClient client;
  ASSERT_TRUE(start_introduced(bridge, options, shim, client));

  // Key updates that ask for answers, pushed without reading until the
  // socket stays full for a second: far less than the cap gets in when the
  // shim stops reading once its unsent answers reach their bound.
  constexpr std::size_t kCap = 24u << 20;
  const std::size_t pushed = push_key_updates_unread(bridge, kCap);
  EXPECT_LT(pushed, kCap) << "the shim read on while its answers piled up";

  // Once the bridge reads, the answers drain and the relay goes on.
  ASSERT_TRUE(client.send(options.listen_login_port, "after the backlog"));
  auto frame = bridge.read_frame(20s);
  ASSERT_TRUE(frame.has_value()) << shim->wait(1s).err;
  EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_login_port, std::string("after the backlog")));
}

// A bridge that reads slowly while it asks for answers: the answers the
// shim makes wait in its session, bounded, not in a kernel send buffer
// grown to megabytes; so a datagram sent meanwhile has at most the bound
// (and what the bridge's own socket holds) ahead of it.
TEST(E2eTlsLimits, KeyUpdateAnswersNeverQueueFarAheadOfADatagram) {
  auto pki = make_pki();
  BridgeConfig config = bridge_config(*pki);
  config.socket_buffer = 64 * 1024;
  Bridge bridge(config);
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  std::optional<Child> shim;
  GameClient client;
  ASSERT_TRUE(start_introduced(bridge, options, shim, client));

  // Requests pushed without reading until the shim takes no more for a
  // second: it has stopped reading, its answers wherever it keeps them.
  const std::size_t pushed = push_key_updates_unread(bridge, 24u << 20);

  // Then a probe, and the bridge reads (and goes on flooding) until it
  // comes: every answer before it was made before it was sealed.
  const std::size_t answered_before = bridge.key_updates_received();
  ASSERT_TRUE(client.send(options.listen_login_port, "probe"));
  auto frame = bridge.read_frame(20s);
  ASSERT_TRUE(frame.has_value()) << shim->wait(1s).err;
  EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_login_port, std::string("probe")));
  // An answer is a record of 27 bytes or so. Ahead of the probe: the
  // session's backlog, the kernel's unsent bytes, the bridge's socket
  // buffers and a turn's worth of answers, some 300 KiB, against megabytes
  // when the kernel keeps all it is given.
  constexpr std::size_t kAnswerBytes = 27;
  const std::size_t ahead = (bridge.key_updates_received() - answered_before) * kAnswerBytes;
  RecordProperty("bytes_ahead_of_probe", std::to_string(ahead));
  std::printf("pushed %zu bytes of requests; about %zu bytes of answers ahead of the probe\n", pushed, ahead);
  EXPECT_LT(ahead, tandrel::ws::MAX_TLS_BACKLOG + 4 * 64 * 1024 + 512 * 1024) << "answers queued ahead of the datagram";
}

// Half of a session ticket, then nothing while the bridge's TCP stays up:
// the datagram that has to wait for the rest ends the run at the limit,
// with a report that says what was waited for.
TEST(E2eTlsLimits, MessageLeftUnfinishedEndsTheRunAtTheLimit) {
  auto pki = make_pki();
  Bridge bridge(long_ticket_config(*pki));
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  std::optional<Child> shim;
  GameClient client;
  ASSERT_TRUE(start_introduced(bridge, options, shim, client));

  ASSERT_TRUE(bridge.queue_ticket());
  ASSERT_GT(bridge.held_records(), 2u);
  ASSERT_TRUE(bridge.flush_records(1));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(client.send(options.listen_login_port, "waits for the ticket"));

  Finished run = shim->wait(tandrel::ws::INPUT_WAIT_LIMIT + 20s);
  EXPECT_FALSE(run.timed_out) << "the shim waited on past the limit";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("TLS error: the bridge left a TLS message unfinished: nothing more of it came within 30 s"),
            std::string::npos)
      << run.err;
}

TEST(E2eTlsLimits, ServerThatTalksTlsButNeverUpgradesMeetsTheDeadline) {
  auto pki = make_pki();
  Bridge bridge(bridge_config(*pki));
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  auto shim = start_wsshim(options);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  ASSERT_TRUE(bridge.accept(10s)) << shim->wait(1s).err;
  // Key updates and tickets without pause, in batches large enough that
  // the shim always finds more waiting, and never the upgrade reply, until
  // the shim hangs up (bounded: the deadline is 20 s).
  const auto give_up = Clock::now() + 40s;
  bool flooding = true;
  while (flooding && Clock::now() < give_up) {
    for (int i = 0; i < 20000 && flooding; ++i) flooding = bridge.queue_key_update(false);
    flooding = flooding && bridge.queue_ticket() && bridge.flush();
  }
  Finished run = shim->wait(10s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Error: connect ws bridge " + bridge.url() +
                         "\n\nCaused by:\n    no upgrade reply from the bridge within 20 s\n"),
            std::string::npos)
      << run.err;
}

TEST(E2eTlsLimits, FrameLimitsHoldOverTls) {
  auto pki = make_pki();
  struct Case {
    const char* name;
    std::string frames;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"frame of 16 MiB and 1", std::string("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10),
       "Error: ws read\n\nCaused by:\n    0: Space limit exceeded: Message too long: 16777217 > 16777216\n"},
      {"control frame over 125 bytes", std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p'),
       "Error: ws read\n\nCaused by:\n    0: WebSocket protocol error: Control frame too big (payload must be 125 "
       "bytes or less)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge(bridge_config(*pki));
    const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
    auto shim = start_greeted(bridge, options);
    ASSERT_TRUE(shim.has_value()) << shim.error();
    ASSERT_TRUE(bridge.send(c.frames));
    Finished run = shim->wait(10s);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
  }
}

// Pings from a bridge that reads nothing cost one waiting pong, as over
// ws://: once it reads, few pongs come, and the last ping's is among them.
TEST(E2eTlsLimits, PingFloodCostsOneWaitingPong) {
  auto pki = make_pki();
  BridgeConfig config = bridge_config(*pki);
  config.socket_buffer = 16 * 1024;
  Bridge bridge(config);
  const ShimOptions options = tls_options(bridge.url(), pki->file("ca.pem"));
  auto shim = start_greeted(bridge, options);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  constexpr int kPings = 1000000;
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += server_frame(0x9, i + 1 == kPings ? "last" : "");
  ASSERT_TRUE(bridge.queue_records(pings, 16384));
  ASSERT_TRUE(bridge.flush());
  int pongs = 0;
  for (;;) {
    auto frame = bridge.read_frame(10s);
    ASSERT_TRUE(frame.has_value()) << "the last ping's pong never came; pongs: " << pongs << "; " << shim->err();
    ASSERT_EQ(frame->opcode, 0xAu);
    ++pongs;
    if (frame->payload == "last") break;
  }
  EXPECT_LT(pongs, kPings / 2);
}

}  // namespace
}  // namespace wsshim_e2e
