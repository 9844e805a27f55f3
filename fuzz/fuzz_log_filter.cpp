// The TANDREL_LOG parser and the decisions of the filter it builds. The
// input's first line is the filter text, each further line a target that
// is asked about at every level, then a message for the pattern.

#include "check.hpp"
#include "diag/log_filter.hpp"
#include "diag/utf8.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace tandrel::diag::log;

namespace {

constexpr Level LEVELS[] = {Level::off, Level::error, Level::warn, Level::info, Level::debug, Level::trace};

std::size_t prefix_length(const Directive& d) { return d.prefix ? d.prefix->size() : 0; }

// The directive that decides for `target`, found without relying on the
// order: the longest matching prefix, an explicit one before none at all.
const Directive* deciding(const Filter& filter, std::string_view target) {
  const Directive* best = nullptr;
  for (const Directive& d : filter.directives) {
    if (d.prefix && !target.starts_with(*d.prefix)) continue;
    if (best == nullptr || prefix_length(d) > prefix_length(*best) ||
        (prefix_length(d) == prefix_length(*best) && d.prefix && !best->prefix))
      best = &d;
  }
  return best;
}

void check_filter(const Filter& filter) {
  FUZZ_CHECK(!filter.directives.empty());
  Level max = Level::off;
  for (std::size_t i = 0; i < filter.directives.size(); ++i) {
    const Directive& d = filter.directives[i];
    max = std::max(max, d.level);
    if (i > 0) FUZZ_CHECK(prefix_length(filter.directives[i - 1]) >= prefix_length(d));
    // One directive per prefix: a later one replaces the earlier.
    for (std::size_t j = i + 1; j < filter.directives.size(); ++j)
      FUZZ_CHECK(filter.directives[j].prefix != d.prefix);
  }
  FUZZ_CHECK(filter.max_level == max);
}

void check_target(const Filter& filter, std::string_view target) {
  const Directive* decides = deciding(filter, target);
  for (Level level : LEVELS) {
    const bool passes = filter.passes(level, target);
    const bool expected = decides != nullptr && level != Level::off && level <= decides->level;
    FUZZ_CHECK(passes == expected);
    if (passes) FUZZ_CHECK(level <= filter.max_level);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view text = input.substr(0, line_end);
  input = line_end == std::string_view::npos ? std::string_view{} : input.substr(line_end + 1);

  // The environment value as the logger reads it: text that is not UTF-8
  // falls back to the default.
  const std::string value(text);
  const std::string_view chosen = filter_text_or_default(value.c_str());
  const std::string_view up_to_nul(value.c_str());
  FUZZ_CHECK(chosen == (tandrel::diag::is_valid_utf8(up_to_nul) ? up_to_nul : "info"));

  const ParsedFilter parsed = parse_filter(text);
  check_filter(parsed.filter);
  for (const std::string& w : parsed.warnings) FUZZ_CHECK(!w.empty());

  std::string_view message = input;
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    const auto end = input.find('\n');
    check_target(parsed.filter, input.substr(0, end));
    message = input;
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  }
  check_target(parsed.filter, "tandrel_wsbridge::shim");
  check_target(parsed.filter, "");
  const bool matches = parsed.filter.message_matches(message);
  if (!parsed.filter.pattern) FUZZ_CHECK(matches);
  return 0;
}
