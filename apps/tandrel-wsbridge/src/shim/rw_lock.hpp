#pragma once
// An asynchronous reader-writer lock: any number of readers or one writer.
// A coroutine that has to wait is suspended, never its thread. The relay
// holds it only for a store or a copy, so the try_ paths nearly always
// succeed and the waiting path is the exception.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

namespace tandrel_wsbridge::shim {

class AsyncRwLock {
 public:
  using Signature = void(boost::system::error_code);

  // The uncontended paths are one atomic operation each; the mutex is
  // taken only when someone has to wait or be woken.
  bool try_lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (WRITER | QUEUED)) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  bool try_lock() {
    std::uint32_t free = 0;
    return state_.compare_exchange_strong(free, WRITER, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock_shared() {
    if ((state_.fetch_sub(1, std::memory_order_release) & QUEUED) != 0) wake();
  }
  void unlock() {
    if ((state_.fetch_and(~WRITER, std::memory_order_release) & QUEUED) != 0) wake();
  }

  // Completes once the lock is held, or with operation_aborted when the
  // wait is cancelled (the lock is then not held).
  template <class Token>
  auto async_lock_shared(Token&& token) {
    return async_acquire(true, std::forward<Token>(token));
  }
  template <class Token>
  auto async_lock(Token&& token) {
    return async_acquire(false, std::forward<Token>(token));
  }

 private:
  // state_: the writer bit, the bit saying that waiters_ is not empty (so
  // that nobody jumps the queue), and the number of readers.
  static constexpr std::uint32_t WRITER = 1u << 31;
  static constexpr std::uint32_t QUEUED = 1u << 30;
  static constexpr std::uint32_t READERS = QUEUED - 1;

  struct Waiter {
    bool shared;
    boost::asio::any_io_executor executor;  // where the handler runs
    boost::asio::any_completion_handler<Signature> handler;
  };
  using Queue = std::list<Waiter>;

  template <class Token>
  auto async_acquire(bool shared, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this, shared](auto handler) {
          std::unique_lock guard(mutex_);
          if (grant_or_mark_queued(shared)) {
            guard.unlock();
            boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          auto it = waiters_.insert(waiters_.end(), Waiter{shared, std::move(executor), std::move(handler)});
          if (slot.is_connected()) {
            slot.assign([this, it](boost::asio::cancellation_type) { cancel(it); });
          }
        },
        token);
  }

  static bool can_grant(std::uint32_t s, bool shared) {
    return shared ? (s & WRITER) == 0 : (s & (WRITER | READERS)) == 0;
  }
  static std::uint32_t granted(std::uint32_t s, bool shared) { return shared ? s + 1 : s | WRITER; }
  // Under mutex_: takes the lock when nobody waits and it is free for this
  // kind of access, else marks the queue as taken.
  bool grant_or_mark_queued(bool shared);
  // Hands the lock to the waiters at the front that can have it now.
  void wake();
  void grant_waiters(std::unique_lock<std::mutex>& guard);
  void cancel(Queue::iterator it);
  static void complete(Waiter& waiter, boost::system::error_code ec);

  std::atomic<std::uint32_t> state_{0};
  std::mutex mutex_;  // guards the queue and the changes of QUEUED
  Queue waiters_;
};

}  // namespace tandrel_wsbridge::shim
