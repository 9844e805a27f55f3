#pragma once
// Runs one coroutine on a fresh io_context until it finishes or a deadline
// passes, so that a test can fail but never hang.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace tandrel::ws::test {

template <class T>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

// `make` is called inside the coroutine (so its captures live as long as
// the run); returns the coroutine's value, or std::nullopt if it did not
// finish in time. A void coroutine gives bool: finished or not.
template <class F>
auto run_coroutine(boost::asio::io_context& context, F make,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  using T = typename AwaitableValue<std::invoke_result_t<F&>>::type;
  if constexpr (std::is_void_v<T>) {
    bool finished = false;
    boost::asio::co_spawn(context, std::move(make), [&](std::exception_ptr failure) {
      if (failure) ADD_FAILURE() << "the coroutine threw";
      finished = true;
    });
    context.run_for(deadline);
    if (!finished) ADD_FAILURE() << "the coroutine did not finish in time";
    return finished;
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(context, std::move(make), [&](std::exception_ptr failure, T value) {
      if (failure) ADD_FAILURE() << "the coroutine threw";
      else result.emplace(std::move(value));
    });
    context.run_for(deadline);
    if (!result) ADD_FAILURE() << "the coroutine did not finish in time";
    return result;
  }
}

}  // namespace tandrel::ws::test
