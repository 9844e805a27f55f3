/*
 * Turns a filter text such as "info,net=debug/timeout" into directives and an optional message
 * pattern, then answers whether a line may pass. The part before the slash is split at commas into
 * directives, and the part after it becomes a regular expression. Parsing doesn't stop at a bad
 * piece: it adds a warning and goes on with what is left. The directives end up sorted so that the
 * level check can take the first one that fits the target.
 */
#include "log_filter.hpp"

#include "utf8.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tandrel::diag::log {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

// Folds only the first argument, and only ASCII letters, so the second must already be in lower
// case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Only the names count: "3" or "warning" are not levels.
std::optional<Level> level_from_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames{{
      {"off", Level::off},
      {"error", Level::error},
      {"warn", Level::warn},
      {"info", Level::info},
      {"debug", Level::debug},
      {"trace", Level::trace},
  }};
  for (const auto& [text, level] : kNames)
    if (equals_ignoring_case(name, text)) return level;
  return std::nullopt;
}

// Yields at least one part and keeps empty ones: "" gives one empty part, and "a,,b" gives three
// parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A later directive for the same prefix replaces the earlier one.
void set_directive(std::vector<Directive>& directives, std::optional<std::string> prefix, Level level) {
  for (auto& d : directives) {
    // A missing prefix and an empty one are not equal, so "warn" and "=warn" stay separate
    // directives.
    if (d.prefix == prefix) {
      d.level = level;
      return;
    }
  }
  directives.push_back(Directive{std::move(prefix), level});
}

void parse_directive(std::string_view item, std::vector<Directive>& directives,
                     std::vector<std::string>& warnings) {
  const auto parts = split(item, '=');
  if (parts.size() == 1) {
    // A lone word is a level for all targets if it names one, otherwise a target prefix let
    // through at every level: "debug" against "net".
    if (auto level = level_from_name(item))
      set_directive(directives, std::nullopt, *level);
    else
      set_directive(directives, std::string(item), Level::trace);
    return;
  }
  if (parts.size() == 2) {
    const std::string_view level_text = trim(parts[1]);
    if (level_text.empty()) {
      set_directive(directives, std::string(parts[0]), Level::trace);
    } else if (auto level = level_from_name(level_text)) {
      set_directive(directives, std::string(parts[0]), *level);
    } else {
      warnings.push_back(fmt::format("invalid logging spec '{}'", level_text));
    }
    return;
  }
  warnings.push_back(fmt::format("invalid logging spec '{}'", item));
}

std::size_t prefix_length(const Directive& d) { return d.prefix ? d.prefix->size() : 0; }

}  // namespace

ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter out;
  auto& directives = out.filter.directives;

  const auto halves = split(text, '/');
  // With two or more slashes nothing is parsed, not even the directives, and the fallback below
  // applies.
  if (halves.size() > 2) {
    out.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
  } else {
    for (std::string_view item : split(halves[0], ',')) {
      item = trim(item);
      if (!item.empty()) parse_directive(item, directives, out.warnings);
    }
    // An empty pattern would match every message: the same as none.
    if (halves.size() == 2 && !halves[1].empty()) {
      RE2::Options options;
      // Stops RE2 from logging a bad pattern itself; the failure is reported through the warnings
      // instead.
      options.set_log_errors(false);
      auto pattern = std::make_shared<const RE2>(re2::StringPiece(halves[1].data(), halves[1].size()), options);
      if (pattern->ok())
        out.filter.pattern = std::move(pattern);
      else
        out.warnings.push_back(fmt::format("invalid regex filter - {}", pattern->error()));
    }
  }

  // Reached for an empty text or when every item was rejected. An unset variable doesn't lead
  // here, since it is replaced by "info" beforehand.
  if (directives.empty()) directives.push_back(Directive{std::nullopt, Level::error});

  // Longest prefix first; at equal length an explicit (empty) prefix
  // sorts before the directive without one, so it is the one that decides.
  std::stable_sort(directives.begin(), directives.end(), [](const Directive& a, const Directive& b) {
    const auto la = prefix_length(a), lb = prefix_length(b);
    if (la != lb) return la > lb;
    return a.prefix.has_value() && !b.prefix.has_value();
  });

  for (const auto& d : directives) out.filter.max_level = std::max(out.filter.max_level, d.level);
  return out;
}

bool Filter::passes(Level level, std::string_view target) const {
  for (const auto& d : directives) {
    // The first fitting directive decides, even when it refuses. The test for off is needed
    // because off is the lowest value and would pass every comparison.
    if (!d.prefix || target.starts_with(*d.prefix)) return level != Level::off && level <= d.level;
  }
  // No directive fits: with "net=debug" alone, other targets are silent even for errors.
  return false;
}

bool Filter::message_matches(std::string_view message) const {
  if (!pattern) return true;
  // The pattern may match anywhere in the message unless it carries its own anchors.
  return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *pattern);
}

std::string_view filter_text_or_default(const char* value) {
  if (value == nullptr) return "info";
  std::string_view text(value);
  if (!is_valid_utf8(text)) return "info";
  return text;
}

}  // namespace tandrel::diag::log
