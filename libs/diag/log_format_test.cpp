/*
 * Compares formatted lines byte for byte, then timestamps at awkward moments, then the colour
 * decision over small made-up environments. A fixed time and a map in place of the process
 * environment keep the results the same on every machine. The colour table holds rows in which two
 * settings disagree, so swapping two checks in colours_wanted() tends to break a row.
 */
#include "diag/log_format.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tandrel::diag::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15T13:45:14.999Z: the fraction must not round up.
const system_clock::time_point kWhen = sys_days{2026y / December / 15} + 13h + 45min + 14s + 999ms;

struct LineCase {
  Level level;
  std::string_view message;
  bool colours;
  std::string_view expected;
};

// The target is the same in all rows; level, message and colours vary. Names of four letters carry
// a padding space, which in the coloured rows sits before the reset, as in "WARN \x1b[0m". A
// message that ends in a break leaves a last line of four spaces.
TEST(LogFormat, LineBytes) {
  const LineCase cases[] = {
      {Level::info, "ws connected", false, "[2026-12-15T13:45:14Z INFO  tandrel_wsbridge::shim] ws connected\n"},
      {Level::warn, "w", false, "[2026-12-15T13:45:14Z WARN  tandrel_wsbridge::shim] w\n"},
      {Level::error, "e", false, "[2026-12-15T13:45:14Z ERROR tandrel_wsbridge::shim] e\n"},
      {Level::debug, "d", false, "[2026-12-15T13:45:14Z DEBUG tandrel_wsbridge::shim] d\n"},
      {Level::trace, "t", false, "[2026-12-15T13:45:14Z TRACE tandrel_wsbridge::shim] t\n"},
      {Level::info, "", false, "[2026-12-15T13:45:14Z INFO  tandrel_wsbridge::shim] \n"},
      // Every line break is followed by the 4-space indent, blank lines too.
      {Level::info, "one\ntwo\nthree", false,
       "[2026-12-15T13:45:14Z INFO  tandrel_wsbridge::shim] one\n    two\n    three\n"},
      {Level::info, "a\n\nb\n", false, "[2026-12-15T13:45:14Z INFO  tandrel_wsbridge::shim] a\n    \n    b\n    \n"},
      // Colours wrap the brackets and the padded level name, nothing else.
      {Level::error, "e\nf", true,
       "\x1b[90m[\x1b[0m2026-12-15T13:45:14Z \x1b[1m\x1b[31mERROR\x1b[0m tandrel_wsbridge::shim\x1b[90m]\x1b[0m e\n"
       "    f\n"},
      {Level::warn, "w", true,
       "\x1b[90m[\x1b[0m2026-12-15T13:45:14Z \x1b[33mWARN \x1b[0m tandrel_wsbridge::shim\x1b[90m]\x1b[0m w\n"},
      {Level::info, "i", true,
       "\x1b[90m[\x1b[0m2026-12-15T13:45:14Z \x1b[32mINFO \x1b[0m tandrel_wsbridge::shim\x1b[90m]\x1b[0m i\n"},
      {Level::debug, "d", true,
       "\x1b[90m[\x1b[0m2026-12-15T13:45:14Z \x1b[34mDEBUG\x1b[0m tandrel_wsbridge::shim\x1b[90m]\x1b[0m d\n"},
      {Level::trace, "t", true,
       "\x1b[90m[\x1b[0m2026-12-15T13:45:14Z \x1b[36mTRACE\x1b[0m tandrel_wsbridge::shim\x1b[90m]\x1b[0m t\n"},
  };
  for (const auto& c : cases) {
    // A new string for each row, since format_line() appends and would otherwise keep the lines of
    // earlier rows.
    std::string line;
    format_line(line, c.level, "tandrel_wsbridge::shim", c.message, kWhen, c.colours);
    EXPECT_EQ(line, c.expected);
  }
}

// The fraction is dropped toward the past, never rounded up: 23:59:59.999999 on a leap day stays
// on that day, and 1 ms before the epoch falls in the last second of 1969.
TEST(LogFormat, TimestampIsUtcWithWholeSeconds) {
  const std::pair<system_clock::time_point, std::string_view> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59Z"},
      {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59Z"},
      {kWhen, "2026-12-15T13:45:14Z"},
  };
  for (const auto& [when, expected] : cases) {
    std::string out;
    append_timestamp(out, when);
    EXPECT_EQ(out, expected);
  }
}

struct ColourCase {
  std::string_view style;
  // std::less<> lets find() take a string_view without building a std::string first.
  std::map<std::string, std::string, std::less<>> env;
  bool terminal;
  bool expected;
};

// Unset and empty differ by variable. An empty NO_COLOR or CLICOLOR_FORCE has no effect, while an
// empty CLICOLOR or CI still turns colours on at a terminal. With TERM=xterm and CI=1 but no
// terminal the answer is false, as the terminal check comes before both. "Always" with a capital
// is not "always" and is treated as auto.
TEST(LogColours, StyleThenTheConventionsInOrder) {
  const ColourCase cases[] = {
      {"always", {{"NO_COLOR", "1"}}, false, true},
      {"never", {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm"}}, true, false},
      {"", {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
      {"", {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
      {"", {{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, false, true},
      {"", {{"CLICOLOR_FORCE", ""}}, false, false},
      {"", {{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
      {"", {{"TERM", "xterm"}, {"CI", "1"}}, false, false},
      {"", {{"TERM", "xterm"}}, true, true},
      {"", {{"TERM", "dumb"}}, true, false},
      {"", {{"TERM", "dumb"}, {"CLICOLOR", "1"}}, true, true},
      {"", {{"CLICOLOR", ""}}, true, true},
      {"", {{"TERM", "dumb"}, {"CI", ""}}, true, true},
      {"", {}, true, false},
      // Any other style is auto.
      {"Always", {}, false, false},
      {"auto", {{"TERM", "xterm"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env) + " style '" + std::string(c.style) + "'" +
                 (c.terminal ? " terminal" : ""));
    // The views it returns point into the strings of c.env, which outlives the call to
    // colours_wanted().
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string_view> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(colours_wanted(c.style, env, c.terminal), c.expected);
  }
}

}  // namespace
}  // namespace tandrel::diag::log
