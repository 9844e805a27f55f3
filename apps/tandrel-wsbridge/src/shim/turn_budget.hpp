#pragma once
// Fair turns between the two halves. Each half takes whatever is ready
// without waiting; a half that keeps finding work would otherwise never
// suspend, and the other half, whose readiness only the io_context's
// reactor can report, would get no turn until the burst ends.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace tandrel_wsbridge::shim {

namespace asio = boost::asio;

// Items a half handles in a row without waiting before it gives the other
// its turn: enough that the yield's cost (one queued handler and one
// non-blocking reactor poll) is small per item, few enough that a burst one
// way costs the other way microseconds.
inline constexpr unsigned TURN_BUDGET = 32;

class TurnBudget {
 public:
  // One item handled; true when the budget is spent and the half must yield.
  bool spend() {
    if (++used_ < TURN_BUDGET) return false;
    used_ = 0;
    return true;
  }
  // The half waited anyway: the other had its chance.
  void refill() { used_ = 0; }

 private:
  unsigned used_ = 0;
};

// Goes to the back of the io_context's queue: the reactor runs (without
// blocking) before this resumes, so the other half's readiness is seen and
// its handler runs first. An operation to co_await, not a coroutine: it
// costs no coroutine frame.
inline auto yield_turn() { return asio::post(asio::deferred); }

// One half's turns: its budget, which the steps that take what is ready
// spend and those that wait refill, and whether the driver has torn the
// half down. A wait's completion may race with the teardown, so the half
// checks that after each step, before it acts on the step's result.
class Turn {
 public:
  explicit Turn(asio::cancellation_state state) : state_(std::move(state)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool spend() { return budget_.spend(); }
  void waited() { budget_.refill(); }
  [[nodiscard]] bool torn_down() const { return state_.cancelled() != asio::cancellation_type::none; }

 private:
  asio::cancellation_state state_;
  TurnBudget budget_;
};

}  // namespace tandrel_wsbridge::shim
