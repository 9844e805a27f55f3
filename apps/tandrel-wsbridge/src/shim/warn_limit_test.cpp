/*
 * Checks the limiter's window, its counts and the digit grouping. Times are passed in as offsets
 * from a fixed point, so nothing sleeps and the edges of the window can be hit exactly.
 */
#include "shim/warn_limit.hpp"

#include <gtest/gtest.h>

namespace tandrel_wsbridge::shim {
namespace {

using namespace std::chrono_literals;
using Clock = WarnLimiter::Clock;

TEST(WarnLimiter, FirstGoesOutThenOneASecondWithTheCountHeldBack) {
  WarnLimiter limiter("dropping things");
  const Clock::time_point t0{};
  EXPECT_EQ(limiter.admit(t0), "");
  // The last millisecond of the window still holds back.
  for (int i = 0; i < 12345; ++i) EXPECT_EQ(limiter.admit(t0 + 999ms), std::nullopt);
  EXPECT_EQ(limiter.admit(t0 + 1s), " (12,345 more in the last 1 s)");
  // The window starts again at the line that went out.
  EXPECT_EQ(limiter.admit(t0 + 1500ms), std::nullopt);
  // Measured from the line at 1 s, not from t0.
  EXPECT_EQ(limiter.admit(t0 + 2s), " (1 more in the last 1 s)");
  // After a quiet spell with nothing held back the line is plain again.
  EXPECT_EQ(limiter.admit(t0 + 60s), "");
  EXPECT_EQ(limiter.admit(t0 + 60s), std::nullopt);
  // Counted from the line at 60 s: 97 - 60 = 37.
  EXPECT_EQ(limiter.admit(t0 + 97s), " (1 more in the last 37 s)");
}

TEST(WarnLimiter, WhatIsHeldBackAtTheEndIsCounted) {
  WarnLimiter limiter("dropping things");
  const Clock::time_point t0{};
  EXPECT_EQ(limiter.last_line(t0), std::nullopt);
  EXPECT_EQ(limiter.admit(t0), "");
  EXPECT_EQ(limiter.last_line(t0 + 10ms), std::nullopt);
  for (int i = 0; i < 1234; ++i) EXPECT_EQ(limiter.admit(t0 + 500ms), std::nullopt);
  // 700 ms rounds down to 0 s. Asking for the last line doesn't clear the count, so the next
  // admit() still reports all 1,234.
  EXPECT_EQ(limiter.last_line(t0 + 700ms), "dropping things (1,234 more in the last 0 s) before the relay ended");
  EXPECT_EQ(limiter.admit(t0 + 1s), " (1,234 more in the last 1 s)");
  EXPECT_EQ(limiter.last_line(t0 + 2s), std::nullopt);
}

TEST(WarnLimiter, GroupsDigitsInThrees) {
  // Covers both sides of the first comma, and the largest 64-bit value, whose leading group has
  // two digits.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(grouped(n), text) << n;
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
