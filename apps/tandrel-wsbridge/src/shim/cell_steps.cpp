#include "shim/cell_steps.hpp"

namespace tandrel_wsbridge::shim {

asio::awaitable<void> CellSteps::wait_and_store(udp::endpoint from) {
  auto writer = co_await cell_.write();
  if (writer && !turn_.torn_down()) writer->store(from);
}

asio::awaitable<void> CellSteps::wait_and_load(ClientAddrCell::Value& into) {
  auto reader = co_await cell_.read();
  if (reader && !turn_.torn_down()) into = reader->value();
}

}  // namespace tandrel_wsbridge::shim
