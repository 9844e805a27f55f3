#pragma once
// Warnings that outside input can trigger, held to a rate: one flooding
// sender must not fill the user's disk through a redirected stderr.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tandrel_wsbridge::shim {

// The first warning of a kind goes out as it is; after it, at most one a
// WARN_INTERVAL. A line that goes out after others were held back says how
// many, and over how long; what is still held back when the limiter goes
// (its half has ended) is written then, so that no count is lost.
inline constexpr std::chrono::seconds WARN_INTERVAL{1};

class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `kind` names the warnings, for the last line: "dropping ... (12 more in
  // the last 0 s) before the relay ended".
  explicit WarnLimiter(std::string kind) : kind_(std::move(kind)) {}
  WarnLimiter(const WarnLimiter&) = delete;
  WarnLimiter& operator=(const WarnLimiter&) = delete;
  ~WarnLimiter();

  // std::nullopt: hold this one back. Otherwise what to append to the
  // line: nothing, or " (12,345 more in the last 1 s)".
  std::optional<std::string> admit(Clock::time_point now);
  // The last line, or std::nullopt when nothing is held back.
  [[nodiscard]] std::optional<std::string> last_line(Clock::time_point now) const;

 private:
  [[nodiscard]] std::string held_back_note(Clock::time_point now) const;

  std::string kind_;
  std::optional<Clock::time_point> last_shown_;
  std::uint64_t held_back_ = 0;
};

// 12345 -> "12,345".
std::string grouped(std::uint64_t n);

}  // namespace tandrel_wsbridge::shim
