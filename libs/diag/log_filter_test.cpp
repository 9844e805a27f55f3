/*
 * Checks the filter language in tables of texts and expected results. parse_filter() turns each
 * text into directives, a maximum level, warnings and perhaps a pattern; the first two tests
 * compare those parts, and the decision test applies the resulting Filter to single records, level
 * and target first, message second. When only the decision test fails, the text was probably read
 * as before and the matching has changed. The last test covers the step ahead of parsing, where an
 * environment value becomes the filter text.
 */
#include "diag/log_filter.hpp"

#include <gtest/gtest.h>

namespace tandrel::diag::log {
namespace {

using Directives = std::vector<Directive>;
using Warnings = std::vector<std::string>;

// No prefix is not the same as an empty one: "=warn" parses to on("", Level::warn), and the
// defaulted operator== tells the two apart.
Directive all(Level level) { return Directive{std::nullopt, level}; }
Directive on(std::string prefix, Level level) { return Directive{std::move(prefix), level}; }

struct ParseCase {
  std::string_view text;
  // Compared in order, so a row also fixes the sorting: longest prefix first, the directive
  // without a prefix last.
  Directives directives;
  // The most verbose level among the directives, wherever it stands:
  // "error,abc=info,a=warn,ab=debug" gives debug, from the second entry after sorting.
  Level max_level;
  Warnings warnings;
};

// A text that leaves no directive falls back to error for every target: "tandrel_wsbridge=verbose"
// gives one warning and all(Level::error). A bad directive is dropped alone, so "info,x= loud "
// keeps its info, but a second '/' rejects the whole text, and "info/a/b" loses its info too.
TEST(LogFilterParse, DirectivesMaximumAndWarnings) {
  const ParseCase cases[] = {
      {"", {all(Level::error)}, Level::error, {}},
      {" , ,, ", {all(Level::error)}, Level::error, {}},
      {"info", {all(Level::info)}, Level::info, {}},
      {"Debug", {all(Level::debug)}, Level::debug, {}},
      {"off", {all(Level::off)}, Level::off, {}},
      {"OFF", {all(Level::off)}, Level::off, {}},
      {"oFf", {all(Level::off)}, Level::off, {}},
      // A word that is no level name is a target prefix, enabled up to trace.
      {"degub", {on("degub", Level::trace)}, Level::trace, {}},
      {"3", {on("3", Level::trace)}, Level::trace, {}},
      {"warning", {on("warning", Level::trace)}, Level::trace, {}},
      {"info,tandrel_wsbridge=debug", {on("tandrel_wsbridge", Level::debug), all(Level::info)}, Level::debug, {}},
      {" info , tandrel_wsbridge=DEBUG ", {on("tandrel_wsbridge", Level::debug), all(Level::info)}, Level::debug, {}},
      // The prefix is taken as written; only the level is trimmed.
      {"foo = debug ", {on("foo ", Level::debug)}, Level::debug, {}},
      {"foo=", {on("foo", Level::trace)}, Level::trace, {}},
      {"foo=  ", {on("foo", Level::trace)}, Level::trace, {}},
      {"=warn", {on("", Level::warn)}, Level::warn, {}},
      // Later directives replace earlier ones for the same prefix.
      {"info,warn", {all(Level::warn)}, Level::warn, {}},
      {"a=debug,a=error", {on("a", Level::error)}, Level::error, {}},
      {"error,abc=info,a=warn,ab=debug",
       {on("abc", Level::info), on("ab", Level::debug), on("a", Level::warn), all(Level::error)},
       Level::debug,
       {}},
      {"tandrel_wsbridge=verbose", {all(Level::error)}, Level::error, {"invalid logging spec 'verbose'"}},
      {"info,x= loud ", {all(Level::info)}, Level::info, {"invalid logging spec 'loud'"}},
      {" a=b=c ,debug", {all(Level::debug)}, Level::debug, {"invalid logging spec 'a=b=c'"}},
      {"a=1,b=c=d", {all(Level::error)}, Level::error, {"invalid logging spec '1'", "invalid logging spec 'b=c=d'"}},
      {"info/a/b", {all(Level::error)}, Level::error, {"invalid logging spec 'info/a/b' (too many '/'s)"}},
      {"debug/resolved", {all(Level::debug)}, Level::debug, {}},
      {"/resolved", {all(Level::error)}, Level::error, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("filter text '") + std::string(c.text) + "'");
    const auto parsed = parse_filter(c.text);
    EXPECT_EQ(parsed.filter.directives, c.directives);
    EXPECT_EQ(parsed.filter.max_level, c.max_level);
    EXPECT_EQ(parsed.warnings, c.warnings);
  }
}

// A null pattern has two causes, none given or one that does not compile, and only the warning
// tells them apart. The part before the slash stays in force either way.
TEST(LogFilterParse, PatternIsCompiledOrWarnedAbout) {
  EXPECT_NE(parse_filter("debug/resolved").filter.pattern, nullptr);
  EXPECT_EQ(parse_filter("debug").filter.pattern, nullptr);

  const auto bad = parse_filter("debug/(unclosed");
  EXPECT_EQ(bad.filter.pattern, nullptr);
  EXPECT_EQ(bad.filter.directives, Directives{all(Level::debug)});
  // ASSERT rather than EXPECT: the test must stop here when there is no warning, because the next
  // line indexes the vector.
  ASSERT_EQ(bad.warnings.size(), 1u);
  // The reason after the dash is RE2's own wording, so a change of that library can alter this
  // text.
  EXPECT_EQ(bad.warnings[0], "invalid regex filter - missing ): (unclosed");
}

struct DecisionCase {
  std::string_view text;
  Level level;
  std::string_view target;
  std::string_view message;
  // The verdict of both steps together, not of passes() alone.
  bool shown;
};

// With "trace,tandrel_wsbridge=off" the longer prefix sorts first and matches the shim target, so
// off decides and trace is not consulted. A target that no directive covers is dropped even at
// error, as "shim=debug" shows: a prefix counts from the start of the target, not inside it. A
// pattern that does not compile filters nothing, so "debug/(bad" still shows its record.
TEST(LogFilterDecision, LongestPrefixDecidesThenPattern) {
  constexpr std::string_view shim = "tandrel_wsbridge::shim";
  // Starts like the other target but lacks the prefix "tandrel_wsbridge", so its records fall
  // through to the general directive.
  constexpr std::string_view ws = "tandrel_ws::connection";
  const DecisionCase cases[] = {
      {"info", Level::error, shim, "m", true},
      {"info", Level::info, ws, "m", true},
      {"info", Level::debug, shim, "m", false},
      {"", Level::error, shim, "m", true},
      {"", Level::warn, shim, "m", false},
      {"OFF", Level::error, shim, "m", false},
      // A misspelt level is a prefix that covers no real target.
      {"degub", Level::error, shim, "m", false},
      {"degub", Level::trace, "degub::x", "m", true},
      {"info,tandrel_wsbridge=debug", Level::debug, shim, "m", true},
      {"info,tandrel_wsbridge=debug", Level::trace, shim, "m", false},
      {"info,tandrel_wsbridge=debug", Level::debug, ws, "m", false},
      {"info,tandrel_wsbridge=debug", Level::info, ws, "m", true},
      {"tandrel=debug", Level::debug, shim, "m", true},
      {"shim=debug", Level::error, shim, "m", false},
      {"tandrel_wsbridge=verbose", Level::error, shim, "m", true},
      {"tandrel_wsbridge=verbose", Level::warn, shim, "m", false},
      // The longest matching prefix decides alone, also when it is stricter.
      {"trace,tandrel_wsbridge=off", Level::error, shim, "m", false},
      {"tandrel_wsbridge::shim=error,tandrel=trace", Level::trace, shim, "m", false},
      {"tandrel_wsbridge::shim=error,tandrel=trace", Level::trace, "tandrel_wsbridge::frame", "m", true},
      // The pattern looks at the message only, anywhere in it.
      {"debug/resolved", Level::debug, shim, "bridge host resolved to 10.0.0.1", true},
      {"debug/resolved", Level::debug, shim, "ws connected", false},
      {"debug/resolved", Level::trace, shim, "resolved", false},
      {"debug/^shim", Level::info, shim, "relay up", false},
      {"debug/^relay", Level::info, shim, "relay up", true},
      {"debug/(bad", Level::info, shim, "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("filter '{}', level {}, target '{}', message '{}'", c.text, static_cast<int>(c.level),
                             c.target, c.message));
    const auto filter = parse_filter(c.text).filter;
    // The && keeps the order the Filter expects: message_matches() is only asked about a record
    // that passes.
    EXPECT_EQ(filter.passes(c.level, c.target) && filter.message_matches(c.message), c.shown);
  }
}

// An empty value is not an absent one: nullptr gives "info", while "" is handed on and parses to
// errors only. The bytes c3 a9 are one well-formed character and stay; ff can start none, so the
// whole value is replaced, its readable "debug" included.
TEST(LogFilterText, AbsentOrInvalidUtf8MeansInfo) {
  EXPECT_EQ(filter_text_or_default(nullptr), "info");
  EXPECT_EQ(filter_text_or_default(""), "");
  EXPECT_EQ(filter_text_or_default("debug/h\xc3\xa9te"), "debug/h\xc3\xa9te");
  EXPECT_EQ(filter_text_or_default("debug\xff"), "info");
}

}  // namespace
}  // namespace tandrel::diag::log
