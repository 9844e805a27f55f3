#pragma once
// The form of one log line and the decision whether it is coloured.

#include "log.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::diag::log {

// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE": padded to five.
std::string_view padded_level_name(Level level);

// Appends "[2026-12-15T13:45:14Z INFO  target] message\n" to `out`; every
// line break of the message is followed by four spaces.
void format_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::chrono::system_clock::time_point when, bool colours);

// Appends the RFC 3339 UTC time with whole seconds: "2026-12-15T13:45:14Z".
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when);

// The value of an environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// `style` is the style variable's value ("" when absent): "always",
// "never", anything else is auto, settled from the colour conventions.
bool colours_wanted(std::string_view style, const EnvLookup& env, bool stderr_is_terminal);

}  // namespace tandrel::diag::log
