#pragma once
// The halves' steps on the client address cell: the udp→ws half stores the
// source of every datagram, the ws→udp half reads the address for every
// relay frame. The cell is held only for the store or the copy, so the
// plain call nearly always does it; the coroutine, entered only when it
// could not, waits for the cell. The half checks whether it was torn down
// after either (see udp_steps.hpp for the shape).

#include "shim/handles.hpp"
#include "shim/turn_budget.hpp"

#include <boost/asio/awaitable.hpp>

namespace tandrel_wsbridge::shim {

class CellSteps {
 public:
  CellSteps(const Turn& turn, const ClientAddrCell& cell) : turn_(turn), cell_(cell) {}

  // false: the cell is held; call wait_and_store().
  bool store_ready(const udp::endpoint& from) {
    auto writer = cell_.try_write();
    if (writer) writer->store(from);
    return writer.has_value();
  }
  // Stores nothing when the half is torn down meanwhile.
  asio::awaitable<void> wait_and_store(udp::endpoint from);

  // false: the cell is held; call wait_and_load().
  bool load_ready(ClientAddrCell::Value& into) {
    auto reader = cell_.try_read();
    if (reader) into = reader->value();
    return reader.has_value();
  }
  // Leaves `into` alone when the half is torn down meanwhile; `into` must
  // outlive the wait.
  asio::awaitable<void> wait_and_load(ClientAddrCell::Value& into);

 private:
  const Turn& turn_;
  const ClientAddrCell& cell_;
};

}  // namespace tandrel_wsbridge::shim
