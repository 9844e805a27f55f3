#include "shim/rw_lock.hpp"

#include <boost/asio/append.hpp>

namespace tandrel_wsbridge::shim {

namespace asio = boost::asio;

bool AsyncRwLock::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (!waiters_.empty() || !can_grant(true)) return false;
  grant(true);
  return true;
}

bool AsyncRwLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (!waiters_.empty() || !can_grant(false)) return false;
  grant(false);
  return true;
}

void AsyncRwLock::unlock_shared() {
  std::unique_lock guard(mutex_);
  --readers_;
  wake(guard);
}

void AsyncRwLock::unlock() {
  std::unique_lock guard(mutex_);
  writer_ = false;
  wake(guard);
}

void AsyncRwLock::wake(std::unique_lock<std::mutex>& guard) {
  Queue ready;
  while (!waiters_.empty() && can_grant(waiters_.front().shared)) {
    grant(waiters_.front().shared);
    ready.splice(ready.end(), waiters_, waiters_.begin());
  }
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
  wake(guard);
  complete(waiter, asio::error::operation_aborted);
}

}  // namespace tandrel_wsbridge::shim
