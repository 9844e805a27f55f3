#pragma once
// The process-wide logger. Call sites use WSSHIM_LOG, which compares the
// level with the maximum before the message is formatted, so a disabled
// line costs one load and one comparison.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tandrel::diag::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

namespace detail {
// Highest level any directive lets through; set once by init().
inline std::atomic<Level> current_max{Level::off};
void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline Level max_level() { return detail::current_max.load(std::memory_order_relaxed); }
inline bool enabled(Level level) { return level <= max_level(); }

// Reads TANDREL_LOG and TANDREL_LOG_STYLE, prints filter warnings and
// installs the logger. Called once, before anything else logs.
void init_from_env();

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  detail::write(level, target, format, fmt::make_format_args(args...));
}

}  // namespace tandrel::diag::log

#define WSSHIM_LOG(level, target, ...)                                                  \
  do {                                                                                \
    if (::tandrel::diag::log::enabled(::tandrel::diag::log::Level::level))            \
      ::tandrel::diag::log::emit(::tandrel::diag::log::Level::level, target, __VA_ARGS__); \
  } while (false)
