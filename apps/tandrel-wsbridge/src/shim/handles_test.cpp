#include "shim/handles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tandrel_wsbridge::shim {
namespace {

udp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

TEST(ClientAddrCell, StartsEmptyAndKeepsTheLatestStore) {
  ClientAddrCell cell;
  ClientAddrCell other_handle = cell;
  EXPECT_FALSE(cell.try_read()->value().has_value());

  cell.try_write()->store(loopback(1000));
  cell.try_write()->store(loopback(2000));
  auto reader = other_handle.try_read();
  ASSERT_TRUE(reader && reader->value());
  EXPECT_EQ(*reader->value(), loopback(2000));
  EXPECT_EQ(cell.use_count(), 2);
}

TEST(ClientAddrCell, WriterWaitsForTheReaderWithoutBlockingTheThread) {
  asio::io_context io;
  ClientAddrCell cell;
  auto reader = cell.try_read();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(cell.try_write());

  bool stored = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto writer = co_await cell.write();
    writer->store(loopback(3000));
    stored = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(stored);
  reader.reset();
  io.run();
  EXPECT_TRUE(stored);
  EXPECT_EQ(*cell.try_read()->value(), loopback(3000));
}

TEST(SharedUdpSocket, LastHandleClosesTheSocketAndFreesThePort) {
  asio::io_context io;
  udp::socket bound(io, loopback(0));
  const auto addr = bound.local_endpoint();
  {
    SharedUdpSocket first(std::move(bound));
    SharedUdpSocket second = first;
    EXPECT_EQ(second.use_count(), 2);
    EXPECT_EQ(first.socket().local_endpoint(), addr);
  }
  udp::socket again(io, udp::v4());
  boost::system::error_code ec;
  again.bind(addr, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
