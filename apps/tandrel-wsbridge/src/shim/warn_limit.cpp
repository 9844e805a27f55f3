/*
 * Decides which warnings go out and counts the rest. The count lasts until the next admitted line,
 * or the destructor, reports it.
 */
#include "shim/warn_limit.hpp"

#include "diag/log.hpp"
#include "shim/log_target.hpp"

#include <fmt/format.h>

namespace tandrel_wsbridge::shim {

std::optional<std::string> WarnLimiter::admit(Clock::time_point now) {
  // A gap of exactly WARN_INTERVAL is let through.
  if (last_shown_ && now - *last_shown_ < WARN_INTERVAL) {
    ++held_back_;
    return std::nullopt;
  }
  // Built before the two resets below, since the note reads both fields.
  std::string suffix = held_back_ != 0 ? held_back_note(now) : std::string();
  last_shown_ = now;
  held_back_ = 0;
  return suffix;
}

std::optional<std::string> WarnLimiter::last_line(Clock::time_point now) const {
  if (held_back_ == 0) return std::nullopt;
  return fmt::format("{}{} before the relay ended", kind_, held_back_note(now));
}

WarnLimiter::~WarnLimiter() {
  if (auto line = last_line(Clock::now())) WSSHIM_LOG(warn, LOG_TARGET, "{}", *line);
}

std::string WarnLimiter::held_back_note(Clock::time_point now) const {
  // last_shown_ is set whenever something is held back. Whole seconds only: 999 ms gives 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last_shown_).count();
  return fmt::format(" ({} more in the last {} s)", grouped(held_back_), seconds);
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 12345 at i = 2, with 3 left.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace tandrel_wsbridge::shim
