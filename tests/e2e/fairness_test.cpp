// The real wsshim with both directions busy at once: a message one way must
// not wait until the other way runs dry. Each burst is queued in full while
// the shim is paused (SIGSTOP), so that it ends where it was meant to and not
// wherever this thread happened to fall behind in feeding it; whether the
// message or the burst's end came out first shows in the order of what
// arrives, so nothing is timed. How long a message waits is for relaybench's
// fairness mode to measure.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Datagrams of a burst: many times the number a fair relay handles in a row,
// and few enough that the shim's UDP socket queues them all (it holds 256
// small ones by default).
constexpr int kBurst = 200;
// Frames of a stream toward the client, each an empty datagram: 64 KB, which
// the receive queue of the shim's connection holds whole (about 110 KB by
// default), and tens of milliseconds of work for the shim.
constexpr int kStreamFrames = 16000;
// Bytes of stream still unread when the shim is caught in the middle of it:
// 256 frames, many times what a fair relay handles in a row.
constexpr long kStillQueued = 1024;

// The shim learns where the game client is from its datagrams; frames for
// the client before the first one are dropped.
void introduce(GameClient& client, Bridge& bridge, const ShimOptions& options) {
  ASSERT_TRUE(client.send(options.listen_world_port, "hello"));
  auto frame = bridge.read_frame(5s);
  ASSERT_TRUE(frame.has_value()) << "the first datagram did not reach the bridge";
  EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_world_port, std::string("hello")));
}

// Bytes that wait unread in the shim's end of the bridge connection: the
// rx_queue column of /proc/net/tcp, for the one connection to the bridge's
// port.
std::optional<long> unread_by_shim(std::uint16_t bridge_port) {
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", bridge_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    // 01: established.
    if (state != "01" || !remote.ends_with(remote_port)) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

TEST(E2eFairness, ClientDatagramGetsThroughWhileAStreamIsRelayed) {
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  auto shim = start_greeted(bridge, options);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  GameClient client;
  introduce(client, bridge, options);
  if (HasFatalFailure()) return;

  // The shim is paused in the middle of relaying a stream toward the client,
  // with much of the stream still waiting; the client's datagram then
  // arrives. A ping ends the stream: the shim answers it when it reads it,
  // so its pong marks the stream's end on the connection that carries the
  // relayed datagram. If the shim relayed the stream too fast to be caught
  // in the middle, the round is played again.
  bool caught = false;
  std::string end;
  for (int round = 0; round < 20 && !caught; ++round) {
    end = "end of stream " + std::to_string(round);
    std::string stream;
    for (int i = 0; i < kStreamFrames; ++i) stream += relay_frame(options.ace_world_port, "");
    stream += server_frame(0x9, end);
    for (int i = 0; i < 1000 && client.receive(1ms); ++i) {
    }

    // All of the stream waits in the shim's receive queue before it reads
    // any, so that it never finds the queue empty before the stream's end.
    ASSERT_TRUE(stop_shim(*shim)) << "the shim did not stop";
    std::size_t written = 0;
    for (int tries = 0; written < stream.size() && tries < 100; ++tries) {
      auto taken = bridge.send_now(std::string_view(stream).substr(written));
      ASSERT_TRUE(taken.has_value()) << "the connection failed; shim: " << shim->err();
      written += *taken;
      if (written < stream.size()) std::this_thread::sleep_for(10ms);
    }
    const auto queued = unread_by_shim(bridge.port());
    ASSERT_TRUE(queued && *queued >= static_cast<long>(stream.size()))
        << "the paused shim's receive queue took " << queued.value_or(-1) << " of " << stream.size() << " bytes";
    shim->send_signal(SIGCONT);
    ASSERT_TRUE(client.receive(10s)) << "the stream did not reach the client; shim: " << shim->err();
    ASSERT_TRUE(stop_shim(*shim)) << "the shim did not stop";
    const auto left = unread_by_shim(bridge.port());
    ASSERT_TRUE(left.has_value());
    caught = *left >= kStillQueued;
    if (caught) break;
    shim->send_signal(SIGCONT);
    for (;;) {
      auto pong = bridge.read_frame(10s);
      ASSERT_TRUE(pong.has_value()) << "no pong for the stream's ping; shim: " << shim->err();
      if (pong->opcode == 0xA && pong->payload == end) break;
    }
  }
  ASSERT_TRUE(caught) << "the shim relayed each stream before it could be paused in the middle";
  const std::string probe = "probe from the client";
  ASSERT_TRUE(client.send(options.listen_world_port, probe));
  shim->send_signal(SIGCONT);

  bool pong_first = false;
  bool probe_seen = false;
  const auto deadline = Clock::now() + 30s;
  while (!probe_seen) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto frame = bridge.read_frame(std::max(wait, 1ms));
    if (!frame) break;
    if (frame->opcode == 0xA) {
      EXPECT_EQ(frame->payload, end);
      pong_first = true;
      continue;
    }
    ASSERT_EQ(frame->opcode, 0x2u);
    EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_world_port, probe));
    probe_seen = true;
  }
  ASSERT_TRUE(probe_seen) << "the client's datagram never reached the bridge; shim: " << shim->err();
  EXPECT_FALSE(pong_first) << "the client's datagram waited until the shim had relayed the rest of the stream";
}

TEST(E2eFairness, BridgeFrameGetsThroughBeforeABurstQueuedAheadOfItIsRelayed) {
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  auto shim = start_greeted(bridge, options);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  GameClient client;
  introduce(client, bridge, options);
  if (HasFatalFailure()) return;
  // The shim sends to the source of the datagram it relayed last. The burst
  // comes from `client` and ends with one from `last`: the frame goes to
  // `last` only if the shim relayed the whole burst first. When both wait
  // as the shim resumes, it starts with the datagrams; a fair shim passes
  // whichever it starts with.
  GameClient last;

  ASSERT_TRUE(stop_shim(*shim)) << "the shim did not stop";
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(client.send(options.listen_world_port, "burst"));
  ASSERT_TRUE(last.send(options.listen_world_port, "end of burst"));
  const std::string probe = "probe from the bridge";
  ASSERT_TRUE(bridge.send(relay_frame(options.ace_world_port, probe)));
  shim->send_signal(SIGCONT);

  std::optional<Datagram> at_client;
  std::optional<Datagram> at_last;
  const auto deadline = Clock::now() + 30s;
  while (!at_client && !at_last && Clock::now() < deadline) {
    at_client = client.receive(10ms);
    if (!at_client) at_last = last.receive(10ms);
  }
  ASSERT_TRUE(at_client || at_last) << "the bridge's frame never reached a client; shim: " << shim->err();
  EXPECT_FALSE(at_last) << "the bridge's frame waited until the shim had relayed the whole burst";
  const Datagram& got = at_client ? *at_client : *at_last;
  EXPECT_EQ(got.payload, probe);
  EXPECT_EQ(got.from_port, options.listen_world_port);

  // The burst's last datagram was queued too (else the order above proves nothing).
  bool end_seen = false;
  for (int i = 0; i <= kBurst && !end_seen; ++i) {
    auto frame = bridge.read_frame(5s);
    ASSERT_TRUE(frame.has_value()) << "the burst stopped after " << i << " frames; shim: " << shim->err();
    end_seen = split_relay_frame(frame->payload) == std::pair(options.ace_world_port, std::string("end of burst"));
  }
  EXPECT_TRUE(end_seen) << "the burst's last datagram was not relayed";
}

}  // namespace
}  // namespace wsshim_e2e
