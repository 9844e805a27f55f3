// The WebSocket message layer without sockets: framing and masking an
// outgoing binary message (and taking its bytes off the output), and
// parsing a buffer that holds many incoming frames.

#include "ws/protocol.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using tandrel::ws::MessageKind;
using tandrel::ws::Protocol;

void BM_send_binary(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  Protocol protocol;
  for (auto _ : state) {
    auto sent = protocol.send(MessageKind::binary, payload);
    benchmark::DoNotOptimize(sent);
    auto out = protocol.output();
    benchmark::DoNotOptimize(out.data());
    protocol.consume_output(out.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_send_binary)->Arg(100)->Arg(4096);

// Unmasked binary frames as a server sends them, back to back.
std::vector<std::uint8_t> server_frames(std::size_t payload_size, std::size_t count) {
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < count; ++i) {
    wire.push_back(0x82);
    if (payload_size <= 125) {
      wire.push_back(static_cast<std::uint8_t>(payload_size));
    } else {
      wire.push_back(126);
      wire.push_back(static_cast<std::uint8_t>(payload_size >> 8));
      wire.push_back(static_cast<std::uint8_t>(payload_size & 0xff));
    }
    wire.insert(wire.end(), payload_size, static_cast<std::uint8_t>(i));
  }
  return wire;
}

// Reads of 4096 bytes at most, as the connection makes them, each followed
// by polling out every message that is complete.
void BM_parse_frames(benchmark::State& state) {
  constexpr std::size_t FRAMES = 1000;
  const auto wire = server_frames(static_cast<std::size_t>(state.range(0)), FRAMES);
  for (auto _ : state) {
    Protocol protocol;
    std::size_t messages = 0;
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t n = std::min<std::size_t>(4096, wire.size() - at);
      auto space = protocol.read_space(4096);
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
      protocol.commit(n);
      at += n;
      for (auto polled = protocol.poll(); polled && *polled; polled = protocol.poll()) ++messages;
    }
    if (messages != FRAMES) state.SkipWithError("not every frame came out");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FRAMES));
}
BENCHMARK(BM_parse_frames)->Arg(100)->Arg(4096);

}  // namespace
