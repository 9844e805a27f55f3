// The client address cell on its uncontended path: the udp→ws half stores
// the source of every datagram, the ws→udp half copies it for every frame.

#include "shim/handles.hpp"

#include <benchmark/benchmark.h>

namespace {

using tandrel_wsbridge::shim::ClientAddrCell;
using tandrel_wsbridge::shim::udp;

const udp::endpoint CLIENT(boost::asio::ip::make_address("127.0.0.1"), 40000);

void BM_cell_try_write(benchmark::State& state) {
  ClientAddrCell cell;
  for (auto _ : state) {
    auto writer = cell.try_write();
    writer->store(CLIENT);
  }
}
BENCHMARK(BM_cell_try_write);

void BM_cell_try_read(benchmark::State& state) {
  ClientAddrCell cell;
  cell.try_write()->store(CLIENT);
  for (auto _ : state) {
    udp::endpoint copy;
    {
      auto reader = cell.try_read();
      copy = *reader->value();
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_cell_try_read);

}  // namespace
