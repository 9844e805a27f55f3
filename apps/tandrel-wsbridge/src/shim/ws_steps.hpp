#pragma once
// The WebSocket side of the two halves, one step each: the next item from
// the bridge for the ws→udp half, one message to it for the udp→ws half.
//
// As on the UDP side (udp_steps.hpp), each step is a plain call that does
// what it can without waiting, and a waiting call that the half enters only
// when the first had nothing; then it checks whether it was torn down:
//
//   std::optional<ws::Item> ready = reads.take_ready();
//   if (!ready) ready = co_await reads.wait_and_take();
//   if (turn.torn_down()) ...
//
// The waiting calls hand out the connection's own coroutine, not one that
// wraps it: a coroutine frame more per wait would outgrow Asio's cache of
// recycled frames and cost an allocation each time.

#include "shim/turn_budget.hpp"
#include "ws/connection.hpp"
#include "ws/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

namespace tandrel_wsbridge::shim {

// A sink or a stream may offer its operation as a plain call for when it
// needs no waiting (the connection's sides do); the steps try that first.
template <class Sink>
concept SendsWithoutWaiting = requires(Sink& sink, std::span<const std::uint8_t> message) {
  { sink.try_send_binary(message) } -> std::same_as<std::optional<tandrel::ws::Result<void>>>;
  sink.finish_send();
};
// And it may queue messages and write them together (the connection's
// sending side does).
template <class Sink>
concept QueuesWithoutWaiting = SendsWithoutWaiting<Sink> && requires(Sink& sink, std::span<const std::uint8_t> message) {
  { sink.queue_binary(message) } -> std::same_as<tandrel::ws::Result<void>>;
  { sink.queued() } -> std::convertible_to<std::size_t>;
  { sink.try_flush() } -> std::same_as<std::optional<tandrel::ws::Result<void>>>;
};

// Bytes of messages taken in a row that are written together: as much as
// one TLS record holds, so that a burst costs a record, not a record per
// datagram. Messages never wait to fill it: whatever is queued is written
// before the half waits or yields.
inline constexpr std::size_t SEND_BATCH = 16 * 1024;

template <class Stream>
concept ReadsWithoutWaiting = requires(Stream& stream) {
  { stream.try_next() } -> std::same_as<std::optional<tandrel::ws::Item>>;
};

// The ws→udp half's reads.
template <class Stream>
class WsReads {
 public:
  WsReads(Turn& turn, Stream& stream) : turn_(turn), stream_(stream) {}

  // The next item if it is there and the turn goes on; std::nullopt: call
  // wait_and_take().
  std::optional<tandrel::ws::Item> take_ready() {
    if (turn_.spend()) {
      must_yield_ = true;
      return std::nullopt;
    }
    return take_now();
  }

  // Yields the turn, or waits, for the next item. When the half is torn
  // down meanwhile, what it returns is not to be acted on.
  asio::awaitable<tandrel::ws::Item> wait_and_take() {
    if (must_yield_) return yield_and_take();
    turn_.waited();
    return stream_.next();
  }

 private:
  std::optional<tandrel::ws::Item> take_now() {
    if constexpr (ReadsWithoutWaiting<Stream>) return stream_.try_next();
    return std::nullopt;
  }

  asio::awaitable<tandrel::ws::Item> yield_and_take() {
    must_yield_ = false;
    co_await yield_turn();
    if (turn_.torn_down()) co_return tandrel::ws::Item{std::nullopt};
    if (auto item = take_now()) co_return std::move(*item);
    turn_.waited();
    tandrel::ws::Item item = co_await stream_.next();
    co_return item;
  }

  Turn& turn_;
  Stream& stream_;
  bool must_yield_ = false;
};

// The udp→ws half's sends: each message sent whole, and flushed at the
// latest before the half waits or yields (flush_ready).
template <class Sink>
class WsSends {
 public:
  WsSends(Turn& turn, Sink& sink) : turn_(turn), sink_(sink) {}

  // The send's result if it needed no waiting; std::nullopt: call
  // wait_and_send() with the same message. A sink that queues has it
  // queued, and written once SEND_BATCH bytes wait.
  std::optional<tandrel::ws::Result<void>> send_ready(std::span<const std::uint8_t> message) {
    if constexpr (QueuesWithoutWaiting<Sink>) {
      if (auto queued = sink_.queue_binary(message); !queued) return queued;
      if (sink_.queued() < SEND_BATCH) return tandrel::ws::Result<void>{};
      return sink_.try_flush();
    } else if constexpr (SendsWithoutWaiting<Sink>) {
      return sink_.try_send_binary(message);
    }
    (void)message;
    return std::nullopt;
  }

  // Writes what send_ready() queued, if the socket takes it now;
  // std::nullopt: call wait_and_flush().
  std::optional<tandrel::ws::Result<void>> flush_ready() {
    if constexpr (QueuesWithoutWaiting<Sink>) {
      if (sink_.queued() == 0) return tandrel::ws::Result<void>{};
      return sink_.try_flush();
    }
    return tandrel::ws::Result<void>{};
  }

  // The rest of what flush_ready() began.
  asio::awaitable<tandrel::ws::Result<void>> wait_and_flush() {
    turn_.waited();
    if constexpr (QueuesWithoutWaiting<Sink>) return sink_.finish_send();
    return nothing_to_flush();
  }

  // Sends what send_ready() could not, waiting as long as it takes.
  // `message` must outlive the wait.
  asio::awaitable<tandrel::ws::Result<void>> wait_and_send(std::span<const std::uint8_t> message) {
    if constexpr (SendsWithoutWaiting<Sink>) {
      // The rest of what send_ready() began: the message is queued already.
      turn_.waited();
      return sink_.finish_send();
    } else {
      return sink_.send_binary(message);
    }
  }

 private:
  static asio::awaitable<tandrel::ws::Result<void>> nothing_to_flush() { co_return tandrel::ws::Result<void>{}; }

  Turn& turn_;
  Sink& sink_;
};

}  // namespace tandrel_wsbridge::shim
