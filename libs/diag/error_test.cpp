/*
 * Pins down the exact text of error reports and the way chains are built. Most cases go through a
 * helper that wraps messages from the innermost outwards, then compare the rendered report or
 * debug form with a literal. A change to spacing, numbering or blank lines in the report therefore
 * fails here.
 */
#include "diag/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <vector>

namespace tandrel::diag {
namespace {

// The chain is given outermost first; built the way call sites build it.
Error chain(const std::vector<std::string>& messages) {
  // The list must not be empty: its last message becomes the root. For {"a", "b"} the chain starts
  // as "b" and the loop wraps it once in "a".
  Error e(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

TEST(ErrorReport, Form) {
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"listen ports must differ"}, "listen ports must differ"},
      {{"send handshake", "IO error: broken pipe"}, "send handshake\n\nCaused by:\n    IO error: broken pipe"},
      // A single cause is not numbered; its further lines keep 4 spaces.
      {{"ws read", "first\nsecond"}, "ws read\n\nCaused by:\n    first\n    second"},
      {{"connect ws bridge ws://127.0.0.1:9/", "IO error: Connection refused (os error 111)",
        "Connection refused (os error 111)", "root"},
       "connect ws bridge ws://127.0.0.1:9/\n\nCaused by:\n"
       "    0: IO error: Connection refused (os error 111)\n"
       "    1: Connection refused (os error 111)\n"
       "    2: root"},
      // Several causes: further lines of a cause begin with 7 spaces.
      {{"outer\nline", "a\nb", "c"}, "outer\nline\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const auto& [messages, expected] : cases) EXPECT_EQ(chain(messages).report(), expected);
}

// Eleven causes get the indices 0 to 10, the smallest set that reaches two digits. The padding
// shrinks from four spaces to three there, so the colons stay in one column.
TEST(ErrorReport, NumbersAreRightAlignedInFive) {
  std::vector<std::string> messages{"top"};
  for (int i = 0; i < 11; ++i) messages.push_back(fmt::format("c{}", i));
  const auto report = chain(messages).report();
  EXPECT_NE(report.find("\n    9: c9\n   10: c10"), std::string::npos) << report;
}

TEST(ErrorChain, ContextWrapsAndKeepsTheOriginal) {
  const Error inner("Connection refused (os error 111)");
  // The first call copies because the inner error is const; the second works on the temporary that
  // the first one returned.
  const Error outer = inner.context("IO error").context("connect ws bridge x");
  EXPECT_EQ(outer.message(), "connect ws bridge x");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "IO error");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), inner.message());
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(inner.cause(), nullptr);  // wrapping a copy leaves it alone

  // A success passes through with its value, and the phrase is dropped.
  Result<int> ok = 7;
  EXPECT_EQ(with_context(ok, "step").value(), 7);
  Result<int> failed = fail("bad port");
  const auto wrapped = with_context(failed, "parse config");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().report(), "parse config\n\nCaused by:\n    bad port");
}

TEST(ErrorText, DebugFormAndOsErrors) {
  EXPECT_EQ(debug_form(Result<void>{}), "Ok(())");
  EXPECT_EQ(debug_form(Result<void>(std::unexpected(chain({"ws read", "IO error: reset"})))),
            "Err(ws read\n\nCaused by:\n    IO error: reset)");
  EXPECT_EQ(debug_form(Result<void>(fail("bridge closed"))), "Err(bridge closed)");

  // The wording comes from the platform's error table, so both the text and the number 111 are
  // those of Linux.
  EXPECT_EQ(os_error_text(std::error_code(ECONNREFUSED, std::system_category())),
            "Connection refused (os error 111)");
  // The future category is neither system nor generic, so no number is added.
  const auto other = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(os_error_text(other), other.message());
}

}  // namespace
}  // namespace tandrel::diag
