// The installed logger, seen from outside: a child process sets up its
// environment, initialises logging with stderr on a pipe, logs and exits.
#include "diag/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::diag::log {
namespace {

struct EnvSetting {
  const char* name;
  const char* value;  // nullptr: unset
};

// Runs `body` after init_from_env() in a child with stderr on a pipe and
// returns what the child wrote there.
std::string stderr_of_child(const std::vector<EnvSetting>& env, void (*body)()) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    for (const char* name : {"TANDREL_LOG", "TANDREL_LOG_STYLE", "NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR"})
      ::unsetenv(name);
    for (const auto& [name, value] : env) value ? ::setenv(name, value, 1) : ::unsetenv(name);
    init_from_env();
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

void log_at_each_level() {
  WSSHIM_LOG(error, "tandrel_wsbridge::shim", "relay {} failed", "world");
  WSSHIM_LOG(info, "tandrel_wsbridge::shim", "ws connected to {}\nsecond line", "ws://127.0.0.1:9000/");
  WSSHIM_LOG(debug, "tandrel_wsbridge::shim", "hidden at the default level");
}

TEST(InstalledLogger, WritesWholeLinesToStderr) {
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

  // No settings, stderr not a terminal: info and above, no escapes.
  EXPECT_TRUE(std::regex_match(stderr_of_child({}, log_at_each_level),
                               std::regex("\\[" + stamp + " ERROR tandrel_wsbridge::shim\\] relay world failed\n"
                                          "\\[" + stamp + " INFO  tandrel_wsbridge::shim\\] ws connected to "
                                          "ws://127.0.0.1:9000/\n    second line\n")));

  // A bad directive: the warning first, then only errors, coloured on demand.
  EXPECT_TRUE(std::regex_match(
      stderr_of_child({{"TANDREL_LOG", "tandrel_wsbridge=verbose"}, {"TANDREL_LOG_STYLE", "always"}},
                      log_at_each_level),
      std::regex("warning: invalid logging spec 'verbose', ignoring it\n"
                 "\x1b\\[90m\\[\x1b\\[0m" + stamp + " \x1b\\[1m\x1b\\[31mERROR\x1b\\[0m tandrel_wsbridge::shim"
                 "\x1b\\[90m\\]\x1b\\[0m relay world failed\n")));

  EXPECT_EQ(stderr_of_child({{"TANDREL_LOG", "OFF"}}, log_at_each_level), "");
}

TEST(InstalledLogger, LinesFromManyThreadsNeverInterleave) {
  const auto out = stderr_of_child({{"TANDREL_LOG", "trace"}}, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 300; ++i)
          WSSHIM_LOG(trace, "tandrel_ws::test", "thread {} line {} {:x>200}", t, i, "");
      });
    }
    for (auto& thread : threads) thread.join();
  });
  const std::regex line(R"(\[\S+ TRACE tandrel_ws::test\] thread \d line \d+ x{200})");
  std::size_t lines = 0;
  for (std::size_t start = 0; start < out.size(); ++lines) {
    const auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_EQ(lines, 1200u);
}

}  // namespace
}  // namespace tandrel::diag::log
