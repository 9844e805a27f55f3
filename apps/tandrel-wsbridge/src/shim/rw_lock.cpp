#include "shim/rw_lock.hpp"

#include <boost/asio/append.hpp>

namespace tandrel_wsbridge::shim {

namespace asio = boost::asio;

bool AsyncRwLock::grant_or_mark_queued(bool shared) {
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (waiters_.empty() && can_grant(s, shared)) {
      if (state_.compare_exchange_weak(s, granted(s, shared), std::memory_order_acquire)) return true;
    } else {
      // A holder that lets go after this sees QUEUED and wakes the queue.
      if ((s & QUEUED) != 0 || state_.compare_exchange_weak(s, s | QUEUED, std::memory_order_acq_rel)) return false;
    }
  }
}

void AsyncRwLock::wake() {
  std::unique_lock guard(mutex_);
  grant_waiters(guard);
}

void AsyncRwLock::grant_waiters(std::unique_lock<std::mutex>& guard) {
  Queue ready;
  std::uint32_t s = state_.load(std::memory_order_relaxed);
  while (!waiters_.empty() && can_grant(s, waiters_.front().shared)) {
    if (!state_.compare_exchange_weak(s, granted(s, waiters_.front().shared), std::memory_order_acq_rel)) continue;
    s = granted(s, waiters_.front().shared);
    ready.splice(ready.end(), waiters_, waiters_.begin());
  }
  if (waiters_.empty()) state_.fetch_and(~QUEUED, std::memory_order_relaxed);
  guard.unlock();
  for (Waiter& w : ready) {
    auto slot = asio::get_associated_cancellation_slot(w.handler);
    if (slot.is_connected()) slot.clear();
    complete(w, {});
  }
}

void AsyncRwLock::complete(Waiter& waiter, boost::system::error_code ec) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

void AsyncRwLock::cancel(Queue::iterator it) {
  std::unique_lock guard(mutex_);
  Waiter waiter = std::move(*it);
  waiters_.erase(it);
  // A writer that left the front may unblock readers behind it.
  grant_waiters(guard);
  complete(waiter, asio::error::operation_aborted);
}

}  // namespace tandrel_wsbridge::shim
