// The child-process helper itself: background children, deadlines and the
// environment, since every end-to-end test leans on them.

#include "run_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace wsshim_e2e {
namespace {

// The script runs through `sh -c`, so a test can pick its output, exit status and lifetime without
// a helper binary.
Command shell(std::string script) { return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(RunProcess, CapturesBothStreamsAndTheStatus) {
  auto run = run_process(shell("printf out; printf err >&2; exit 7"));

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 7);
  EXPECT_EQ(run->signal, 0);
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
}

TEST(RunProcess, AppliesEnvironmentChanges) {
  // `${NAME-unset}` prints "unset" only for a variable that is missing, not for an empty one, so
  // the second word shows that nullopt removed HOME rather than blanking it.
  Command command = shell("echo \"${WSSHIM_E2E_SET-unset} ${HOME-unset}\"");
  command.env = {{"WSSHIM_E2E_SET", "yes"}, {"HOME", std::nullopt}};

  auto run = run_process(command);

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "yes unset\n");
}

TEST(RunProcess, KillsAChildThatOutlivesTheDeadline) {
  // `exec` makes sleep take over the shell's pid, so SIGKILL hits the process that holds the
  // pipes. A separate sleep would survive the shell and keep them open for its 30 s.
  auto run = run_process(shell("echo started; exec sleep 30"), 300ms);

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->signal, SIGKILL);
  EXPECT_EQ(run->out, "started\n");
}

TEST(RunProcess, BackgroundChildCanBeWatchedAndSignalled) {
  auto child = Child::start(shell("echo ready >&2; exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error();

  ASSERT_TRUE(child->wait_for_err("ready", 5s)) << child->err();
  // Nothing is written to standard output, so this has to end by its timeout, with the child still
  // alive for the signal.
  EXPECT_FALSE(child->wait_for_out("never", 50ms));
  child->send_signal(SIGTERM);
  Finished finished = child->wait(5s);

  // The 5 s wait is far shorter than the sleep, so an end without timed_out means that SIGTERM
  // ended the child.
  EXPECT_FALSE(finished.timed_out);
  EXPECT_EQ(finished.signal, SIGTERM);
  EXPECT_EQ(finished.err, "ready\n");
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  auto run = run_process(Command{.path = "/nonexistent/wsshim"});

  // posix_spawn may fail at once or the child may exit 127 after exec fails.
  if (run.has_value())
    EXPECT_EQ(run->status, 127);
  else
    EXPECT_NE(run.error().find("/nonexistent/wsshim"), std::string::npos);
}

}  // namespace
}  // namespace wsshim_e2e
