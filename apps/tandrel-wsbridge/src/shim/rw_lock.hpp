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

#include <cstdint>
#include <list>
#include <mutex>

namespace tandrel_wsbridge::shim {

class AsyncRwLock {
 public:
  using Signature = void(boost::system::error_code);

  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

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
          if (waiters_.empty() && can_grant(shared)) {
            grant(shared);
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

  bool can_grant(bool shared) const { return shared ? !writer_ : !writer_ && readers_ == 0; }
  void grant(bool shared) { shared ? void(++readers_) : void(writer_ = true); }
  // Hands the lock to the waiters at the front that can have it now.
  void wake(std::unique_lock<std::mutex>& guard);
  void cancel(Queue::iterator it);
  static void complete(Waiter& waiter, boost::system::error_code ec);

  std::mutex mutex_;  // guards the counters and the queue, for a few instructions at a time
  std::uint32_t readers_ = 0;
  bool writer_ = false;
  Queue waiters_;
};

}  // namespace tandrel_wsbridge::shim
