// The real wsshim against a bridge that, after the hello, sends far more
// than a relay frame can hold: messages of tens of MiB, and a message that
// never ends. The shim must stay small, refuse what it refuses as before,
// and keep relaying the other way meanwhile.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <atomic>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A frame head as the bridge writes it: `first` holds FIN and the opcode;
// the length in its 64-bit form.
std::string frame_head(std::uint8_t first, std::uint64_t length) {
  std::string out{static_cast<char>(first), static_cast<char>(127)};
  for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  return out;
}

// Writes all of `bytes` unless the connection fails or the deadline passes.
bool send_within(Bridge& bridge, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    auto taken = bridge.send_now(bytes);
    if (!taken) return false;
    bytes.remove_prefix(*taken);
    if (*taken == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

struct Refusal {
  int status = -1;
  std::string err;
  long grown_kib = -1;  // how much the shim's peak memory grew while it read the message
};

// A message of `fragments` frames of `fragment_bytes` each, and an empty
// last one, sent after the hello. Before that last one, a ping, whose pong
// says that the shim has read everything so far, and the shim's peak memory
// is taken while it still runs; then what the shim said at the end.
Refusal refuse_message(std::uint8_t opcode, int fragments, std::size_t fragment_bytes) {
  Bridge bridge;
  auto shim = start_greeted(bridge, shim_options(bridge.url()));
  if (!shim) return {-1, shim.error()};
  const auto before = peak_resident_kib(shim->pid());
  const std::string payload(fragment_bytes, 'm');
  const auto deadline = Clock::now() + 60s;
  for (int i = 0; i < fragments; ++i) {
    if (!send_within(bridge, frame_head(i == 0 ? opcode : 0x0, payload.size()), deadline) ||
        !send_within(bridge, payload, deadline))
      return {-1, "the shim stopped reading; shim: " + shim->wait(1s).err};
  }
  if (!send_within(bridge, server_frame(0x9, "read so far"), deadline))
    return {-1, "the shim stopped reading; shim: " + shim->wait(1s).err};
  for (;;) {
    auto frame = bridge.read_frame(60s);
    if (!frame) return {-1, "no pong; shim: " + shim->wait(1s).err};
    if (frame->opcode == 0xA) break;
  }
  const auto after = peak_resident_kib(shim->pid());
  send_within(bridge, frame_head(0x80, 0), deadline);
  Finished run = shim->wait(60s);
  return {run.timed_out ? -2 : run.status, run.err, before && after ? *after - *before : -1};
}

TEST(E2eBoundedReceive, LongMessagesAreReadNotHeld) {
  // Held whole, each of these would cost 16 to 60 MiB; read and counted,
  // each costs next to nothing, and is refused with the text it always had.
  struct Case {
    const char* name;
    std::uint8_t opcode;
    int fragments;
    std::size_t fragment_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"binary just over a frame", 0x2, 1, 4099, "ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
      {"binary, 15 fragments of 4 MiB", 0x2, 15, 4u << 20, "ws frame payload 62914558 bytes exceeds MAX_PACKET_BYTES=4096"},
      {"binary, 16 MiB whole", 0x2, 1, 16u << 20, "ws frame payload 16777214 bytes exceeds MAX_PACKET_BYTES=4096"},
      {"text, 15 fragments of 4 MiB", 0x1, 15, 4u << 20, "non-binary ws frame is not part of the protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal refusal = refuse_message(c.opcode, c.fragments, c.fragment_bytes);
    ASSERT_EQ(refusal.status, 1) << refusal.err.substr(0, 2000);
    EXPECT_NE(refusal.err.find(c.error), std::string::npos) << refusal.err.substr(0, 2000);
    EXPECT_GE(refusal.grown_kib, 0);
    // Well under the 16 MiB of the smallest of them held whole, with room for
    // what a sanitizer keeps of freed memory.
    EXPECT_LT(refusal.grown_kib, 10 * 1024);
    RecordProperty(c.name, static_cast<int>(refusal.grown_kib));
  }
}

TEST(E2eBoundedReceive, DatagramGetsThroughWhileAMessageNeverEnds) {
  // The bridge starts a binary message and then sends empty continuation
  // frames from a thread of their own, as fast as the connection takes
  // them: much faster than the shim parses them, so the shim nearly always
  // finds more to read and never completes a message. In each round a
  // datagram from the client is sent early in a stretch of the stream, and
  // a ping ends the stretch: the shim answers it once it has read that far,
  // so its pong marks the stretch's end on the connection that carries the
  // datagram. The datagram must come first. Nothing is timed; a shim that
  // holds the datagram until it finds the stream's input empty passes a
  // round now and then, but hardly all of them.
  constexpr int kRounds = 4;
  constexpr int kStretchMiB = 32;
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  auto shim = start_greeted(bridge, options);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  GameClient client;

  std::string empty_fragments;
  for (int i = 0; i < (1 << 19); ++i) empty_fragments += std::string("\x00\x00", 2);  // 1 MiB
  ASSERT_TRUE(bridge.send(std::string("\x02\x00", 2)));
  std::atomic<int> mib_sent{0};
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kStretchMiB; ++i) {
        if (!bridge.send(empty_fragments)) return;
        ++mib_sent;
      }
      if (!bridge.send(server_frame(0x9, "end " + std::to_string(round)))) return;
    }
  });

  int first_in_order = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto deadline = Clock::now() + 30s;
    while (mib_sent < round * kStretchMiB + 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const std::string probe = "probe " + std::to_string(round);
    ASSERT_TRUE(client.send(options.listen_world_port, probe));
    bool probe_seen = false;
    bool pong_seen = false;
    while (!probe_seen || !pong_seen) {
      auto frame = bridge.read_frame(30s);
      ASSERT_TRUE(frame.has_value()) << "round " << round << ": the shim stopped relaying; shim: " << shim->err();
      if (frame->opcode == 0xA) {
        ASSERT_EQ(frame->payload, "end " + std::to_string(round));
        pong_seen = true;
        continue;
      }
      ASSERT_EQ(frame->opcode, 0x2u);
      EXPECT_EQ(split_relay_frame(frame->payload), std::pair(options.ace_world_port, probe));
      if (!pong_seen) ++first_in_order;
      probe_seen = true;
    }
  }
  writer.join();
  EXPECT_EQ(first_in_order, kRounds) << "a datagram waited until the shim had read the rest of its stretch";

  // A close in the middle of the message ends the relay as any close does.
  ASSERT_TRUE(bridge.send(std::string("\x88\x00", 2)));
  Finished run = shim->wait(20s);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace wsshim_e2e
