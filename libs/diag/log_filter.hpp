#pragma once
// The log filter: which records pass, read from a text such as
// "info,tandrel_wsbridge=debug/resolved".

#include "log.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tandrel::diag::log {

struct Directive {
  std::optional<std::string> prefix;  // absent: every target
  Level level = Level::off;

  bool operator==(const Directive&) const = default;
};

struct Filter {
  // Longest prefix first, so the first match is the one that decides.
  std::vector<Directive> directives;
  // Null when there is no message pattern.
  std::shared_ptr<const re2::RE2> pattern;
  Level max_level = Level::off;

  // Level and target only: known before the message is formatted.
  [[nodiscard]] bool passes(Level level, std::string_view target) const;
  // The message pattern, tested on a record that passes.
  [[nodiscard]] bool message_matches(std::string_view message) const;
};

struct ParsedFilter {
  Filter filter;
  // Texts such as "invalid logging spec 'verbose'", in the order found.
  std::vector<std::string> warnings;
};

ParsedFilter parse_filter(std::string_view text);

// The filter text for an environment value: "info" when the variable is
// absent (nullptr) or its value is not valid UTF-8.
std::string_view filter_text_or_default(const char* value);

}  // namespace tandrel::diag::log
