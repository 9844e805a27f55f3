// The built wsshim as a black box: help, version, rejected command lines,
// configuration errors and a runtime that cannot be built, each with its
// exit status and output streams.

#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace wsshim_e2e {
namespace {

// Runs the built wsshim as a child process and checks its exit status, stdout and stderr. The path
// comes from the directory in WSSHIM_BIN when the test runs, then from WSSHIM_DEFAULT_BIN if the
// build defined it, then from the bare program name. Most tests pass arguments to run_wsshim,
// which starts the child with run_process and hands back the finished run; tests that need another
// argv[0] or a shell around the program call run_process themselves. The expected status shows
// which stage ended the run: 2 for the command line, 1 for the configuration, 101 for the runtime,
// 0 for help and version.
std::string wsshim_path() {
  // An empty WSSHIM_BIN counts as unset; otherwise the path would become "/wsshim", in the root
  // directory.
  if (const char* dir = std::getenv("WSSHIM_BIN"); dir != nullptr && *dir != '\0')
    return std::string(dir) + "/wsshim";
#ifdef WSSHIM_DEFAULT_BIN
  return WSSHIM_DEFAULT_BIN;
#else
  return "wsshim";
#endif
}

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Uses EXPECT rather than ASSERT because an ASSERT can't return from a function that yields a
// value. A child that couldn't be started is recorded as a failure, and the caller gets a default
// Finished to go on with.
Finished run_wsshim(std::vector<std::string> args, EnvChanges env = {}) {
  // The outer environment must not steer the runtime or the logger.
  EnvChanges full{{"TANDREL_WORKER_THREADS", std::nullopt}, {"TANDREL_LOG", std::nullopt}};
  // The caller's entries go after the two defaults, so a test that sets TANDREL_WORKER_THREADS
  // names it twice in the list and relies on its later entry taking effect.
  full.insert(full.end(), env.begin(), env.end());
  auto finished = run_process(Command{.path = wsshim_path(), .args = std::move(args), .env = std::move(full)});
  // The streamed message is evaluated only when the check fails, so error() is read only when
  // there is an error.
  EXPECT_TRUE(finished.has_value()) << finished.error();
  if (!finished) return {};
  EXPECT_FALSE(finished->timed_out);
  return *finished;
}

// The two options a command line can't do without, with values the parser takes, so that what a
// test adds decides how the run ends.
const std::vector<std::string> kRequired{"--bridge", "ws://127.0.0.1:9/", "--upstream-host", "ace.example"};

// Works on a copy, so kRequired stays the same for every test. The additions come last, which lets
// a case end with an option that lacks its value.
std::vector<std::string> required_and(std::vector<std::string> more) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(WsshimCli, HelpGoesToStdoutWithEveryOption) {
  Finished run = run_wsshim({"--help"});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("UDP↔WS shim in front of an unmodified tandrel-cli. Forwards the cli's UDP traffic over "
                         "WebSocket to a remote tandrel-wsbridge."),
            std::string::npos)
      << run.out;
  // Each option is searched for together with the name of its value, so a renamed placeholder
  // fails as well; --version takes no value.
  for (const char* option : {"--bridge BRIDGE", "--upstream-host UPSTREAM_HOST", "--listen-host LISTEN_HOST",
                             "--listen-login-port LISTEN_LOGIN_PORT", "--listen-world-port LISTEN_WORLD_PORT",
                             "--ace-login-port ACE_LOGIN_PORT", "--ace-world-port ACE_WORLD_PORT", "--version"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  EXPECT_NE(run.out.find("Usage: wsshim "), std::string::npos) << run.out;
}

TEST(WsshimCli, VersionIsOneLineOnStdout) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    Finished run = run_wsshim({flag});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "tandrel-wsbridge 0.1.0\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(WsshimCli, RejectedCommandLinesExitWith2AndNoReport) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* names_fault;
  };
  // 65536 is one more than a 16-bit port can hold. The last case includes the line break, so it
  // fixes both the order of the stray arguments and that nothing follows them on the line.
  const Case cases[] = {
      {"unknown_option", required_and({"--frobnicate"}), "--frobnicate"},
      {"port_above_range", required_and({"--listen-login-port", "65536"}), "65536"},
      {"missing_required", {"--upstream-host", "ace.example"}, "--bridge"},
      {"repeated_option", required_and({"--ace-world-port", "1", "--ace-world-port", "2"}), "--ace-world-port"},
      {"extras_in_the_order_given", required_and({"a", "b", "c"}), "were not expected: a b c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished run = run_wsshim(c.args);

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.names_fault), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: wsshim [OPTIONS]"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    // The search is case-sensitive: the parser writes "error: " and the final report "Error: ", so
    // this shows that the run ended in the parser.
    EXPECT_EQ(run.err.find("Error: "), std::string::npos) << run.err;
  }
}

TEST(WsshimCli, EmptyInlineValueEndsLikeAnEmptyArgument) {
  // Every run ends before a socket is bound: the empty host is refused
  // unless it is the option under test's empty value that is refused first.
  const std::vector<std::string> rest = {"--bridge",          "ws://127.0.0.1:9/", "--upstream-host",   "",
                                         "--listen-host",     "127.0.0.1",         "--listen-login-port", "7000",
                                         "--listen-world-port", "7005",            "--ace-login-port",  "7100",
                                         "--ace-world-port",  "7101"};
  struct Case {
    const char* option;
    int status;
    const char* names_fault;
  };
  // An empty port can't be converted to a number, so the parser refuses it with 2. An empty string
  // is a value the parser takes, so the configuration step refuses it with 1. The --listen-host
  // row also shows that this address is checked before the empty upstream host, which is in that
  // command line too.
  const Case cases[] = {
      {"--bridge", 1, "Error: --upstream-host is required\n"},
      {"--upstream-host", 1, "Error: --upstream-host is required\n"},
      {"--listen-host", 1, "Error: invalid --listen-host (expected IP literal): \n"},
      {"--listen-login-port", 2, "error: --listen-login-port: invalid value ''"},
      {"--listen-world-port", 2, "error: --listen-world-port: invalid value ''"},
      {"--ace-login-port", 2, "error: --ace-login-port: invalid value ''"},
      {"--ace-world-port", 2, "error: --ace-world-port: invalid value ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // The option under test first, so that taking the next argument as its
    // value would show.
    std::vector<std::string> inline_form{std::string(c.option) + "="};
    std::vector<std::string> separate_form{c.option, ""};
    // `rest` holds names and values in turn, so it must keep an even length.
    for (std::size_t k = 0; k < rest.size(); k += 2) {
      // Left in, the option would appear twice, and a repeated option is refused with status 2
      // whatever its value.
      if (rest[k] == c.option) continue;
      for (auto* form : {&inline_form, &separate_form}) form->insert(form->end(), {rest[k], rest[k + 1]});
    }

    Finished inline_run = run_wsshim(inline_form);
    Finished separate_run = run_wsshim(separate_form);

    EXPECT_EQ(inline_run.status, c.status);
    EXPECT_NE(inline_run.err.find(c.names_fault), std::string::npos) << inline_run.err;
    // Beyond the expected text, both forms must agree in everything they write, so a difference
    // elsewhere in the output shows too.
    EXPECT_EQ(inline_run.status, separate_run.status);
    EXPECT_EQ(inline_run.out, separate_run.out);
    EXPECT_EQ(inline_run.err, separate_run.err);
  }
}

TEST(WsshimCli, AnOptionInPlaceOfAValueIsAMissingValue) {
  struct Case {
    std::vector<std::string> args;
    const char* names_fault;
  };
  // Each option in turn lacks its value: the argument after it is another
  // option of the command, which must not become the value.
  const Case cases[] = {
      {{"--bridge", "--upstream-host", "ace.example"}, "error: --bridge: 1 required BRIDGE missing\n"},
      {{"--bridge", "ws://127.0.0.1:9/", "--upstream-host", "--listen-login-port=7000"},
       "error: --upstream-host: 1 required UPSTREAM_HOST missing\n"},
      {required_and({"--listen-host", "--ace-login-port", "7100"}), "error: --listen-host: 1 required LISTEN_HOST missing\n"},
      {required_and({"--listen-login-port", "--help"}),
       "error: --listen-login-port: 1 required LISTEN_LOGIN_PORT missing\n"},
      {required_and({"--listen-world-port", "--version"}),
       "error: --listen-world-port: 1 required LISTEN_WORLD_PORT missing\n"},
      {required_and({"--ace-login-port", "--listen-host=::1"}),
       "error: --ace-login-port: 1 required ACE_LOGIN_PORT missing\n"},
      {required_and({"--ace-world-port", "-V"}), "error: --ace-world-port: 1 required ACE_WORLD_PORT missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names_fault);
    Finished run = run_wsshim(c.args);

    EXPECT_EQ(run.status, 2);
    // Had --help or -V been acted on instead of reported as standing where a value belongs, its
    // text would be here.
    EXPECT_EQ(run.out, "");
    // The fault must open the output, so even a log line ahead of it fails the test.
    EXPECT_TRUE(run.err.starts_with(c.names_fault)) << run.err;
    EXPECT_NE(run.err.find("Usage: wsshim [OPTIONS]"), std::string::npos) << run.err;
    // Refused before anything started: no log line, no report.
    EXPECT_EQ(run.err.find("listening udp"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Error: "), std::string::npos) << run.err;
  }
}

TEST(WsshimCli, AValueStartingWithADashThatNamesNoOptionIsTaken) {
  // The parser takes "-x" as the host; the bad listen address then ends the
  // run before any socket, so the configuration step shows it got that far.
  Finished run = run_wsshim({"--bridge", "ws://127.0.0.1:9/", "--upstream-host", "-x", "--listen-host", "localhost"});

  // Status 1 rather than 2 shows that the parser accepted "-x".
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("Error: invalid --listen-host (expected IP literal): localhost\n\nCaused by:\n"
                                "    invalid IP address syntax\n"))
      << run.err;
}

TEST(WsshimCli, NoErrorShowsAPasswordFromTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {"stray argument", required_and({"ws://alice:PASSWORD@host/"}), 2,
       "error: The following argument was not expected: ws://alice:***@host/\n"},
      {"misspelt option", {"--brigde", "ws://alice:PASSWORD@host/", "--upstream-host", "ace.example"}, 2,
       "error: The following arguments were not expected: --brigde ws://alice:***@host/\n"},
      {"URL as a port", required_and({"--listen-world-port", "ws://alice:PASSWORD@host/"}), 2,
       "error: --listen-world-port: invalid value 'ws://alice:***@host/'"},
      {"token with an empty password", required_and({"ws://PASSWORD:@host/"}), 2,
       "error: The following argument was not expected: ws://***@host/\n"},
      {"URL as the listen address", required_and({"--listen-host", "ws://alice:PASSWORD@host/"}), 1,
       "Error: invalid --listen-host (expected IP literal): ws://alice:***@host/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished run = run_wsshim(c.args);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
    // Searches all of stderr, so a second, unmasked mention outside the expected line fails too.
    EXPECT_EQ(run.err.find("PASSWORD"), std::string::npos) << run.err;
  }
}

// Only the last component of argv[0] is shown: "/somewhere/else/relay-shim" gives "relay-shim",
// although the file that runs is wsshim.
TEST(WsshimCli, UsageNamesTheProgramByArgvZero) {
  auto run = run_process(Command{.path = wsshim_path(), .args = {"--nope"}, .argv0 = "/somewhere/else/relay-shim"});

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 2);
  EXPECT_NE(run->err.find("Usage: relay-shim [OPTIONS]"), std::string::npos) << run->err;
}

TEST(WsshimCli, ConfigErrorEndsWithTheReportAndStatus1WhateverTheLogFilter) {
  // With "off" the report must still appear, so it can't depend on what the log filter lets
  // through.
  const std::optional<std::string> filters[] = {std::nullopt, "off", "error"};
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter.value_or("<unset>"));
    Finished run = run_wsshim(required_and({"--listen-host", "localhost"}), {{"TANDREL_LOG", filter}});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Compares only the end, since log lines may come before the report.
    EXPECT_TRUE(run.err.ends_with("Error: invalid --listen-host (expected IP literal): localhost\n\nCaused by:\n"
                                  "    invalid IP address syntax\n"))
        << run.err;
  }
}

// 65535 is a valid port, so the parser takes it. With no --listen-world-port given, the plan needs
// the login port plus 1, and 65536 doesn't fit in 16 bits: status 1, where 65536 on the command
// line itself gives 2. Matching the end of the output shows that no "Caused by:" follows.
TEST(WsshimCli, PortPlanErrorIsReportedWithoutCause) {
  Finished run = run_wsshim(required_and({"--listen-login-port", "65535"}));

  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with("Error: listen-login-port + 1 overflows u16\n")) << run.err;
}

TEST(WsshimCli, BadWorkerThreadCountStopsBeforeAnythingElse) {
  // The empty string is a set variable, not an unset one, and is refused; "4x" shows that a
  // leading number isn't enough.
  for (const char* value : {"abc", "0", "", "-2", "4x"}) {
    SCOPED_TRACE(value);
    // Even help is not reached: the runtime comes first.
    Finished run = run_wsshim({"--help"}, {{"TANDREL_WORKER_THREADS", value}});

    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Failed building the Runtime: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
  }
}

TEST(WsshimCli, WorkerThreadsThatCannotStartEndInTheRuntimeReport) {
  // Too little address space for the thread stacks: starting a worker
  // fails part-way, which must end the process rather than hang it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory alone exceeds the address-space limit";
#endif
  // The limit is set in the child shell, so this test's own process keeps its address space. The
  // argument after the script becomes $0, which passes the path without quoting it into the
  // script, and exec replaces the shell, so the status is wsshim's own.
  auto run = run_process(Command{
      .path = "/bin/sh",
      .args = {"-c", "ulimit -v 300000 && exec \"$0\" --version", wsshim_path()},
      .env = {{"TANDREL_WORKER_THREADS", "100000"}},
  });

  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status, 101);
  EXPECT_EQ(run->out, "");
  EXPECT_TRUE(run->err.starts_with("Failed building the Runtime: ")) << run->err;
  // A refused thread count starts with the same words; the system's error number shows that the
  // count was accepted and that starting the threads is what failed.
  EXPECT_NE(run->err.find("(os error "), std::string::npos) << run->err;
}

// The counterpart of the refused values: the variable being set doesn't by itself stop the run.
TEST(WsshimCli, GoodWorkerThreadCountIsAccepted) {
  Finished run = run_wsshim({"--version"}, {{"TANDREL_WORKER_THREADS", "3"}});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "tandrel-wsbridge 0.1.0\n");
}

}  // namespace
}  // namespace wsshim_e2e
