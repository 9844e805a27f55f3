#pragma once
// Warnings that outside input can trigger, held to a rate: one flooding
// sender must not fill the user's disk through a redirected stderr.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tandrel_wsbridge::shim {

// The first warning of a kind goes out as it is; after it, at most one a
// WARN_INTERVAL. A line that goes out after others were held back says how
// many, and over how long.
inline constexpr std::chrono::seconds WARN_INTERVAL{1};

class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // std::nullopt: hold this one back. Otherwise what to append to the
  // line: nothing, or " (12,345 more in the last 1 s)".
  std::optional<std::string> admit(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_shown_;
  std::uint64_t held_back_ = 0;
};

// 12345 -> "12,345".
std::string grouped(std::uint64_t n);

}  // namespace tandrel_wsbridge::shim
