/*
 * Builds a script as a list of closures and plays them in order on the bridge's own thread.
 * Builder calls capture their arguments by value, so nothing touches the connection until run()
 * passes the bridge and one shared deadline to the steps. A step that returns false stops the
 * sequence. At the end run() sets done_ under mutex_ for wait_done(), while finish() and stop()
 * only write to eventfds to end waits.
 */
#include "bridge/bridge.hpp"

#include <thread>

namespace test_bridge {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// ---- the script

Script& Script::open(std::string then) {
  steps_.push_back([then = std::move(then)](Bridge& bridge, Clock::time_point) { return bridge.open(then); });
  return *this;
}

Script& Script::send(std::string bytes, std::size_t chunk, std::chrono::microseconds pause) {
  steps_.push_back([bytes = std::move(bytes), chunk, pause](Bridge& bridge, Clock::time_point) {
    // The placeholder is filled in when the step runs, since the client's key is unknown while the
    // script is being built.
    std::string out = bytes;
    replace_all(out, "{accept}", accept_value(request_key(bridge.request_head())));
    if (chunk == 0) return bridge.send(out);
    // With 10 bytes and a chunk of 4 the writes are 4, 4 and 2 bytes, and the pause follows the
    // last one too.
    for (std::size_t at = 0; at < out.size(); at += chunk) {
      if (!bridge.send(std::string_view(out).substr(at, chunk))) return false;
      std::this_thread::sleep_for(pause);
    }
    return true;
  });
  return *this;
}

Script& Script::await_bytes(std::size_t count) {
  steps_.push_back([count](Bridge& bridge, Clock::time_point deadline) {
    // The result is dropped on purpose: after a timeout the script goes on, and only a closed
    // client stops it.
    bridge.await_bytes(count, time_left(deadline));
    return !bridge.client_closed();
  });
  return *this;
}

Script& Script::pause(milliseconds duration) {
  steps_.push_back([duration](Bridge&, Clock::time_point) {
    std::this_thread::sleep_for(duration);
    return true;
  });
  return *this;
}

Script& Script::close_notify() {
  steps_.push_back([](Bridge& bridge, Clock::time_point) { return bridge.close_notify(); });
  return *this;
}

Script& Script::close() {
  ends_ = true;
  steps_.push_back([](Bridge& bridge, Clock::time_point deadline) {
    bridge.end_writing();
    bridge.read_until_closed(time_left(deadline));
    return false;
  });
  return *this;
}

Script& Script::reset() {
  ends_ = true;
  steps_.push_back([](Bridge& bridge, Clock::time_point) {
    bridge.reset();
    return false;
  });
  return *this;
}

Script& Script::hang_up() {
  ends_ = true;
  steps_.push_back([](Bridge& bridge, Clock::time_point) {
    bridge.hang_up();
    return false;
  });
  return *this;
}

Script& Script::connection_only() {
  connection_only_ = true;
  return *this;
}

// ---- scripts

void Bridge::play(Script script) {
  thread_ = std::thread([this, script = std::move(script)]() mutable { run(std::move(script)); });
}

void Bridge::run(Script script) {
  const auto deadline = Clock::now() + script.deadline_;
  bool going = script.connection_only_ ? accept_connection(time_left(deadline)) : accept(time_left(deadline));
  for (auto& step : script.steps_) {
    if (!going) break;
    going = step(*this, deadline);
  }
  // A cut makes the current step fail and clears `going`, so cut_reached_ is tested separately to
  // keep reading.
  if ((going && !script.ends_) || cut_reached_) read_until_closed(time_left(deadline));
  const std::lock_guard lock(mutex_);
  done_ = true;
  ended_.notify_all();
}

bool Bridge::wait_done(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_for(lock, timeout, [this] { return done_; })) return false;
  lock.unlock();
  // Joining here makes the script thread's writes visible to the caller before it reads the
  // record.
  if (thread_.joinable()) thread_.join();
  return true;
}

void Bridge::finish() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(no_client_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Bridge::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace test_bridge
