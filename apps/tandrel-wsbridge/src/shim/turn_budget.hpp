#pragma once
// Fair turns between the two halves. Each half takes whatever is ready
// without waiting; a half that keeps finding work would otherwise never
// suspend, and the other half, whose readiness only the io_context's
// reactor can report, would get no turn until the burst ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
// its handler runs first.
inline asio::awaitable<void> yield_turn() { co_await asio::post(asio::use_awaitable); }

}  // namespace tandrel_wsbridge::shim
