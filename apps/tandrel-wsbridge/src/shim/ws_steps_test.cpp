/*
 * Runs the steps that WsReads and WsSends offer a relay half against in-memory streams and sinks,
 * with no socket. In the read and partial-send tests a coroutine first tries the step that does
 * not wait and awaits the other only when the first returns nothing; the batching test calls the
 * ready steps directly. The fakes count or log what is asked of them, and the tests compare those
 * records with the order and sizes expected.
 */
#include "shim/ws_steps.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tandrel_wsbridge::shim {
namespace {

namespace ws = tandrel::ws;

// A connection with messages always ready: message n holds the byte n.
struct ReadyStream {
  // Held by pointer so that a copy of the stream goes on with the same count instead of starting
  // again at 0.
  std::shared_ptr<std::uint8_t> counter = std::make_shared<std::uint8_t>(0);

  ws::Item make() { return ws::Message{ws::MessageKind::binary, {(*counter)++}, std::nullopt}; }
  std::optional<ws::Item> try_next() { return make(); }
  asio::awaitable<ws::Item> next() { co_return make(); }
};

TEST(WsReads, GivesTheOtherHalfATurnWithinTheBudgetAndLosesNoMessage) {
  asio::io_context io;
  Turn turn{asio::cancellation_state()};
  ReadyStream stream;
  WsReads<ReadyStream> reads(turn, stream);
  std::vector<std::uint8_t> got;
  std::vector<std::size_t> other_turns;
  bool done = false;

  auto half = [&]() -> asio::awaitable<void> {
    // 200 stays below 256, so the byte counter does not wrap and a lost or repeated message shows
    // as a wrong value.
    while (got.size() < 200) {
      std::optional<ws::Item> item = reads.take_ready();
      if (!item) item = co_await reads.wait_and_take();
      got.push_back((**item)->data.at(0));
    }
    done = true;
  };
  auto other = [&]() -> asio::awaitable<void> {
    while (!done) {
      other_turns.push_back(got.size());
      // Posting puts this coroutine behind work already queued on the single-threaded context, so
      // the reading half can run before the next sample.
      co_await asio::post(asio::use_awaitable);
    }
  };
  // Spawned ahead of the reading half, so the first sample is taken while got is still empty.
  asio::co_spawn(io, other(), asio::detached);
  auto finished = asio::co_spawn(io, half(), asio::use_future);
  io.run();
  // Rethrows what escaped the reading half, such as at(0) on an empty message.
  finished.get();

  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::uint8_t(i));
  ASSERT_GE(other_turns.size(), 2u);
  // The difference between neighbouring samples is the number of messages taken between two turns
  // of the other half; two samples are needed for one difference.
  for (std::size_t i = 1; i < other_turns.size(); ++i) {
    EXPECT_LE(other_turns[i] - other_turns[i - 1], TURN_BUDGET) << "turn " << i;
  }
}

// Takes a message only in part without waiting, as a full socket would.
struct SlowSink {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  std::optional<ws::Result<void>> try_send_binary(std::span<const std::uint8_t>) {
    calls->push_back("try_send_binary");
    // An empty optional means begun but not finished, so the caller has to go on with finish_send.
    return std::nullopt;
  }
  asio::awaitable<ws::Result<void>> finish_send() {
    calls->push_back("finish_send");
    co_return ws::Result<void>{};
  }
  asio::awaitable<ws::Result<void>> send_binary(std::span<const std::uint8_t>) {
    calls->push_back("send_binary");
    co_return ws::Result<void>{};
  }
};

TEST(WsSends, FinishesAMessageBegunWithoutWaitingInsteadOfSendingItAgain) {
  asio::io_context io;
  Turn turn{asio::cancellation_state()};
  SlowSink sink;
  WsSends<SlowSink> sends(turn, sink);
  const std::uint8_t message[] = {0x23, 0x8c, 'x'};

  auto half = [&]() -> asio::awaitable<bool> {
    std::optional<ws::Result<void>> sent = sends.send_ready(message);
    if (!sent) sent = co_await sends.wait_and_send(message);
    co_return sent.has_value() && sent->has_value();
  };
  auto finished = asio::co_spawn(io, half(), asio::use_future);
  io.run();
  EXPECT_TRUE(finished.get());
  // The exact list matters: a send_binary here would put the same message on the wire twice.
  EXPECT_EQ(*sink.calls, (std::vector<std::string>{"try_send_binary", "finish_send"}));
}

// Queues what it is given and writes it all whenever asked, as a socket
// with room does; notes each step.
struct BatchingSink {
  std::vector<std::string> steps;
  std::size_t waiting = 0;

  std::optional<ws::Result<void>> try_send_binary(std::span<const std::uint8_t>) { return std::nullopt; }
  asio::awaitable<ws::Result<void>> finish_send() { co_return ws::Result<void>{}; }
  ws::Result<void> queue_binary(std::span<const std::uint8_t> message) {
    steps.push_back("queue");
    waiting += message.size();
    return {};
  }
  [[nodiscard]] std::size_t queued() const { return waiting; }
  std::optional<ws::Result<void>> try_flush() {
    steps.push_back("write " + std::to_string(waiting));
    // Reset after each write, so every "write N" step counts only bytes queued since the previous
    // one.
    waiting = 0;
    return ws::Result<void>{};
  }
};

TEST(WsSends, MessagesReadyTogetherLeaveInBatchesAndALoneOneAtTheFlush) {
  Turn turn{asio::cancellation_state()};
  BatchingSink sink;
  WsSends<BatchingSink> sends(turn, sink);

  // 32 of the largest frames, ready together: several writes of about one
  // batch each, the first long before the last frame is queued.
  const std::vector<std::uint8_t> largest(4098, 0x5a);
  for (int i = 0; i < 32; ++i) {
    auto sent = sends.send_ready(largest);
    ASSERT_TRUE(sent.has_value() && sent->has_value());
  }
  ASSERT_TRUE(sends.flush_ready().has_value());
  std::vector<std::size_t> writes;
  for (const std::string& step : sink.steps)
    if (step.starts_with("write ")) writes.push_back(std::stoul(step.substr(6)));
  // If each write stays under SEND_BATCH plus one frame, 32 * 4098 = 131136 bytes need at least
  // this many writes.
  EXPECT_GE(writes.size(), 32 * largest.size() / (SEND_BATCH + largest.size()));
  // The frame that reaches the batch size may overshoot it, but by less than its own length.
  for (std::size_t bytes : writes) EXPECT_LT(bytes, SEND_BATCH + largest.size());
  // The index of the first write equals the number of frames queued before it, so at most 15 may
  // precede it.
  EXPECT_LT(std::find(sink.steps.begin(), sink.steps.end(), "write " + std::to_string(writes.at(0))) -
                sink.steps.begin(),
            16)
      << "the first write waited for most of the burst";
  EXPECT_EQ(sink.queued(), 0u);

  // Alone, a message waits only for the flush before the half waits.
  sink.steps.clear();
  const std::uint8_t lone[] = {0x23, 0x28, 'x'};
  ASSERT_TRUE(sends.send_ready(lone).has_value());
  EXPECT_EQ(sink.steps, (std::vector<std::string>{"queue"}));
  ASSERT_TRUE(sends.flush_ready().has_value());
  EXPECT_EQ(sink.steps, (std::vector<std::string>{"queue", "write 3"}));
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
