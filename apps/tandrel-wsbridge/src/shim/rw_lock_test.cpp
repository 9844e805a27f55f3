#include "shim/rw_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tandrel_wsbridge::shim {
namespace {

namespace asio = boost::asio;

TEST(AsyncRwLock, ReadersShareAndExcludeTheWriter) {
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock_shared());
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

TEST(AsyncRwLock, WaitersAreGrantedInOrderWhenReleased) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  ASSERT_TRUE(lock.try_lock_shared());

  lock.async_lock(asio::bind_executor(io, [&](boost::system::error_code ec) {
    events.push_back(ec ? "writer failed" : "writer");
    lock.unlock();
  }));
  // A reader behind a waiting writer waits too, so writers don't starve.
  EXPECT_FALSE(lock.try_lock_shared());
  lock.async_lock_shared(asio::bind_executor(io, [&](boost::system::error_code ec) {
    events.push_back(ec ? "reader failed" : "reader");
    lock.unlock_shared();
  }));

  io.run();
  EXPECT_TRUE(events.empty());  // nothing until the first reader leaves
  lock.unlock_shared();
  io.restart();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "reader"}));
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncRwLock, CancelledWaitEndsAbortedWithoutTheLock) {
  asio::io_context io;
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  asio::cancellation_signal signal;
  boost::system::error_code result;
  lock.async_lock_shared(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec) { result = ec; })));
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(result, asio::error::operation_aborted);
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
