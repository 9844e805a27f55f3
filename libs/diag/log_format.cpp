/*
 * Builds a log line by appending to the caller's string, and settles whether colours are wanted.
 * format_line() calls the helpers in output order: bracket, timestamp, level, target, bracket,
 * message. Each coloured piece ends with its own reset, so no colour runs into the target or the
 * message. colours_wanted() stands apart and sees the environment only through the lookup it is
 * given.
 */
#include "log_format.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tandrel::diag::log {

namespace {

// ECMA-48 SGR sequences.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBrightBlack = "\x1b[90m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[1m\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[36m";
    case Level::off: break;
  }
  return {};
}

void append_bracket(std::string& out, char bracket, bool colours) {
  if (!colours) {
    out.push_back(bracket);
    return;
  }
  out.append(kBrightBlack);
  out.push_back(bracket);
  out.append(kReset);
}

}  // namespace

std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN ";
    case Level::info: return "INFO ";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF  ";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rather than a cast, which rounds toward zero: 1 ms before the epoch must become
  // 1969-12-31T23:59:59, not 1970-01-01T00:00:00.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                 time.minutes().count(), time.seconds().count());
}

void format_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::chrono::system_clock::time_point when, bool colours) {
  append_bracket(out, '[', colours);
  append_timestamp(out, when);
  out.push_back(' ');
  if (colours) out.append(level_colour(level));
  out.append(padded_level_name(level));
  if (colours) out.append(kReset);
  out.push_back(' ');
  out.append(target);
  append_bracket(out, ']', colours);
  out.push_back(' ');
  for (;;) {
    const auto at = message.find('\n');
    if (at == std::string_view::npos) break;
    // The break goes out with the text before it, then the indent, so "a\nb\n" becomes "a", an
    // indented "b" and a line of four spaces.
    out.append(message.substr(0, at + 1));
    out.append("    ");
    message.remove_prefix(at + 1);
  }
  out.append(message);
  out.push_back('\n');
}

bool colours_wanted(std::string_view style, const EnvLookup& env, bool stderr_is_terminal) {
  if (style == "always") return true;
  if (style == "never") return false;

  auto set_and_not_empty = [&](std::string_view name) {
    const auto value = env(name);
    return value && !value->empty();
  };
  // The order of these checks is the precedence: NO_COLOR beats CLICOLOR_FORCE, which beats
  // CLICOLOR=0 and a stderr that is no terminal.
  if (set_and_not_empty("NO_COLOR")) return false;
  if (set_and_not_empty("CLICOLOR_FORCE")) return true;
  const auto clicolor = env("CLICOLOR");
  // An unset variable is an empty optional, which never equals "0".
  if (clicolor == "0") return false;
  if (!stderr_is_terminal) return false;
  if (const auto term = env("TERM"); term && *term != "dumb") return true;
  // Any value but "0" counts here, even an empty one, and makes up for a dumb or unset TERM.
  if (clicolor) return true;
  return env("CI").has_value();
}

}  // namespace tandrel::diag::log
