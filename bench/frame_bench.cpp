// The relay frame codec: one allocation and one copy to encode, nothing to
// decode.

#include "frame.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using tandrel_wsbridge::frame::decode_frame;
using tandrel_wsbridge::frame::encode_frame;

void BM_encode_frame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto frame = encode_frame(9001, payload);
    benchmark::DoNotOptimize(frame);
  }
  // Counts payload bytes only; the port prefix is left out of the reported throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_encode_frame)->Arg(100)->Arg(4096);

// The frame is encoded once, outside the timed loop, and must outlive it because the decoded
// payload is a view into its bytes.
void BM_decode_frame(benchmark::State& state) {
  auto frame = encode_frame(9001, std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5a));
  for (auto _ : state) {
    auto decoded = decode_frame(*frame);
    benchmark::DoNotOptimize(decoded);
  }
}
// The same payload sizes as for encoding, so the two results can be compared.
BENCHMARK(BM_decode_frame)->Arg(100)->Arg(4096);

}  // namespace
