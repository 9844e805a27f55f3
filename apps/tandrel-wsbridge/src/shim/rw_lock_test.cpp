/*
 * Drives AsyncRwLock through its try calls and its queued waits: first sharing and order of
 * grants, then cancellation, then a mix from several threads. With an io_context the handlers run
 * only inside io.run(), so those tests choose when a grant is seen. A handler that is granted the
 * lock must release it itself, or whoever queues behind it never gets in. The last try_lock() of a
 * test shows that no hold was left over.
 */
#include "shim/rw_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tandrel_wsbridge::shim {
namespace {

namespace asio = boost::asio;

TEST(AsyncRwLock, ReadersShareAndExcludeTheWriter) {
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock_shared());
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  // One of the two shared holds remains, so the holds are counted, not merely flagged.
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

  // Queued behind the reader above. The unlock in this handler is what lets the next waiter in.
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
  // A run() that returned for want of work leaves the context stopped; without restart() the next
  // run() would return at once.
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
  // The writer still holds the lock here, so this wait can end only by the cancellation.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(result, asio::error::operation_aborted);
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
}

// The uncontended paths are lock-free; a waiter must still never miss the
// release that lets it in, and a writer must always be alone.
TEST(AsyncRwLock, ThreadsMixingTriesAndWaitsNeverOverlapAWriterAndAllFinish) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 20000;
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  asio::thread_pool pool(THREADS);

  // Holds the lock for a moment, checking who else holds it, then lets go.
  auto hold = [&](bool writer) {
    if (writer) {
      // fetch_add returns the count before: anything but 0 means another writer is inside.
      if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
      // Counted out before the unlock, so that the next holder can't see a stale count and report
      // a false overlap.
      writers.fetch_sub(1);
      lock.unlock();
    } else {
      readers.fetch_add(1);
      if (writers.load() != 0) overlap = true;
      readers.fetch_sub(1);
      lock.unlock_shared();
    }
    ++finished;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // A third of the rounds write, shifted by thread: thread 0 in rounds 0, 3, 6, thread 1 in
        // rounds 2, 5, 8.
        const bool writer = (i + t) % 3 == 0;
        // Even rounds try first; odd rounds, and tries that fail, go through the queue.
        if (i % 2 == 0 && (writer ? lock.try_lock() : lock.try_lock_shared())) {
          hold(writer);
          continue;
        }
        // `writer` is copied, as the handler may run after its round is over.
        auto granted = [&hold, &finished, writer](boost::system::error_code ec) {
          if (ec) {
            // A failed wait holds nothing to unlock, but counts as finished.
            ++finished;
            return;
          }
          hold(writer);
        };
        if (writer) {
          lock.async_lock(asio::bind_executor(pool, granted));
        } else {
          lock.async_lock_shared(asio::bind_executor(pool, granted));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The joined threads have only started their waits; handlers may still be due on the pool. Gives
  // them at most 2000 sleeps of 10 ms, 20 s.
  for (int i = 0; i < 2000 && finished.load() < THREADS * ROUNDS; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pool.join();
  EXPECT_EQ(finished.load(), THREADS * ROUNDS) << "a waiter was never woken";
  EXPECT_FALSE(overlap);
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
