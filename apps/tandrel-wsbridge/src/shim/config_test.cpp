#include "shim/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tandrel_wsbridge::shim {
namespace {

using Port = std::optional<std::uint16_t>;

std::expected<Cli, CliExit> parse(std::initializer_list<std::string> rest,
                                  std::string program = "/usr/local/bin/wsshim") {
  std::vector<std::string> args{std::move(program)};
  args.insert(args.end(), rest);
  return parse_cli(args);
}

// A command line that must be refused as a usage error: status 2, nothing
// on standard output, the hint last. Its standard error.
std::string usage_error(std::initializer_list<std::string> rest) {
  auto cli = parse(rest);
  if (cli) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  EXPECT_EQ(cli.error().status, 2);
  EXPECT_EQ(cli.error().out, "");
  EXPECT_TRUE(cli.error().err.ends_with("For more information, try '--help'.\n")) << cli.error().err;
  return cli.error().err;
}

// ---- Cli::parse -----------------------------------------------------------

TEST(ParseCli, FillsDefaultsWhenOnlyTheRequiredOptionsAreGiven) {
  auto cli = parse({"--bridge", "ws://203.0.113.10:8080/", "--upstream-host", "ace.example"});

  ASSERT_TRUE(cli.has_value()) << cli.error().err;
  EXPECT_EQ(cli->bridge, "ws://203.0.113.10:8080/");
  EXPECT_EQ(cli->upstream_host, "ace.example");
  EXPECT_EQ(cli->listen_host, "127.0.0.1");
  EXPECT_EQ(cli->listen_login_port, 9000);
  EXPECT_EQ(cli->listen_world_port, std::nullopt);
  EXPECT_EQ(cli->ace_login_port, std::nullopt);
  EXPECT_EQ(cli->ace_world_port, std::nullopt);
}

TEST(ParseCli, TakesEveryOptionInBothSpellings) {
  auto cli = parse({"--bridge=ws://b/", "--upstream-host", "", "--listen-host", "::1", "--listen-login-port=0",
                    "--listen-world-port", "65535", "--ace-login-port", "00080", "--ace-world-port=1"});

  ASSERT_TRUE(cli.has_value()) << cli.error().err;
  EXPECT_EQ(cli->bridge, "ws://b/");
  EXPECT_EQ(cli->upstream_host, "");  // refused later, by Config::from_cli
  EXPECT_EQ(cli->listen_host, "::1");
  EXPECT_EQ(cli->listen_login_port, 0);
  EXPECT_EQ(cli->listen_world_port, Port(65535));
  EXPECT_EQ(cli->ace_login_port, Port(80));
  EXPECT_EQ(cli->ace_world_port, Port(1));
}

TEST(ParseCli, RejectsBadCommandLinesWithStatus2AndUsageOnStderr) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> args;
    const char* names_fault;  // part of the message that points at the culprit
  };
  const Case cases[] = {
      {"missing_bridge", {"--upstream-host", "h"}, "--bridge"},
      {"missing_upstream_host", {"--bridge", "b"}, "--upstream-host"},
      {"missing_value", {"--upstream-host", "h", "--bridge"}, "--bridge"},
      {"unknown_option", {"--bridge", "b", "--upstream-host", "h", "--verbose"}, "--verbose"},
      {"unknown_option_wins_over_missing", {"--bogus"}, "--bogus"},
      {"positional_argument", {"--bridge", "b", "--upstream-host", "h", "extra"}, "extra"},
      {"short_form", {"-b", "b", "--upstream-host", "h"}, "-b"},
      {"repeated_text", {"--bridge", "b", "--upstream-host", "h", "--bridge", "c"}, "--bridge"},
      {"repeated_same_value", {"--bridge", "b", "--upstream-host", "h", "--upstream-host", "h"}, "--upstream-host"},
      {"repeated_port", {"--bridge", "b", "--upstream-host", "h", "--ace-login-port", "1", "--ace-login-port", "2"},
       "--ace-login-port"},
      {"port_above_range", {"--bridge", "b", "--upstream-host", "h", "--listen-login-port", "65536"}, "65536"},
      {"port_negative", {"--bridge", "b", "--upstream-host", "h", "--listen-world-port", "-1"}, "-1"},
      {"port_word", {"--bridge", "b", "--upstream-host", "h", "--ace-world-port", "nine"}, "nine"},
      {"port_hex", {"--bridge", "b", "--upstream-host", "h", "--ace-login-port", "0x10"}, "0x10"},
      {"port_sign", {"--bridge", "b", "--upstream-host", "h", "--ace-login-port", "+5"}, "+5"},
      {"port_blank", {"--bridge", "b", "--upstream-host", "h", "--ace-login-port", " 5"}, "--ace-login-port"},
      {"port_empty", {"--bridge", "b", "--upstream-host", "h", "--listen-login-port="}, "--listen-login-port"},
      {"bridge_not_utf8", {"--bridge", "ws://\xff/", "--upstream-host", "h"}, "UTF-8"},
      {"host_overlong_utf8", {"--bridge", "b", "--upstream-host", "\xc0\xaf"}, "UTF-8"},
      {"listen_host_surrogate", {"--bridge", "b", "--upstream-host", "h", "--listen-host", "\xed\xa0\x80"},
       "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    const std::string err = usage_error(c.args);
    EXPECT_TRUE(err.starts_with("error: ")) << err;
    EXPECT_NE(err.find(c.names_fault), std::string::npos) << err;
    EXPECT_NE(err.find("\nUsage: wsshim [OPTIONS] --bridge BRIDGE --upstream-host UPSTREAM_HOST\n"), std::string::npos)
        << err;
  }
}

TEST(ParseCli, ListsUnexpectedArgumentsInTheOrderGiven) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {"one", {"--bridge", "b", "--upstream-host", "h", "extra"}, "error: The following argument was not expected: extra\n"},
      {"several", {"--bridge", "b", "--upstream-host", "h", "a", "b", "c"},
       "error: The following arguments were not expected: a b c\n"},
      {"after --", {"--bridge", "b", "--upstream-host", "h", "--", "extra"},
       "error: The following arguments were not expected: -- extra\n"},
      {"mixed with options", {"a", "--bridge", "b", "--upstream-host", "h", "--bogus", "c"},
       "error: The following arguments were not expected: a --bogus c\n"},
      // Reported in place of the missing required options.
      {"required options missing", {"x", "--bogus", "y"}, "error: The following arguments were not expected: x --bogus y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    auto cli = parse(c.args);

    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, 2);
    EXPECT_TRUE(cli.error().err.starts_with(c.first_line)) << cli.error().err;
  }
}

// What a parse gave, comparable: the fields, or how the process would end.
std::string outcome(const std::expected<Cli, CliExit>& cli) {
  if (!cli) return fmt::format("exit {}\nout: {}\nerr: {}", cli.error().status, cli.error().out, cli.error().err);
  auto port = [](Port p) { return p ? std::to_string(*p) : std::string("none"); };
  return fmt::format("bridge '{}' upstream_host '{}' listen_host '{}' ports {} {} {} {}", cli->bridge,
                     cli->upstream_host, cli->listen_host, cli->listen_login_port, port(cli->listen_world_port),
                     port(cli->ace_login_port), port(cli->ace_world_port));
}

TEST(ParseCli, EmptyInlineValueReadsLikeAnEmptyArgument) {
  // The option under test comes first, so that a value taken from the
  // argument after it would show.
  const std::vector<std::string> rest = {"--bridge", "ws://b/", "--upstream-host", "h", "--listen-host", "::1",
                                         "--listen-login-port", "7000", "--listen-world-port", "7005",
                                         "--ace-login-port", "7100", "--ace-world-port", "7101"};
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    const std::string& option = rest[i];
    SCOPED_TRACE(option);
    std::vector<std::string> inline_form{"wsshim", option + "="};
    std::vector<std::string> separate_form{"wsshim", option, ""};
    for (std::size_t k = 0; k < rest.size(); k += 2) {
      if (k == i) continue;
      for (auto* form : {&inline_form, &separate_form}) form->insert(form->end(), {rest[k], rest[k + 1]});
    }

    auto inline_cli = parse_cli(inline_form);
    auto separate_cli = parse_cli(separate_form);

    EXPECT_EQ(outcome(inline_cli), outcome(separate_cli));
    // Texts take the empty value; ports refuse it.
    if (!option.ends_with("-port")) {
      ASSERT_TRUE(inline_cli.has_value()) << inline_cli.error().err;
    } else {
      ASSERT_FALSE(inline_cli.has_value());
      EXPECT_EQ(inline_cli.error().status, 2);
      EXPECT_TRUE(inline_cli.error().err.starts_with("error: " + option + ": invalid value ''"))
          << inline_cli.error().err;
    }
  }
}

TEST(ParseCli, EmptyInlineValueIsSplitOnlyWhereAnOptionIsRead) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> args;
    const char* outcome;
  };
  const Case cases[] = {
      {"measured: empty host before a port",
       {"--bridge", "ws://b/", "--upstream-host=", "--listen-login-port=7000"},
       "bridge 'ws://b/' upstream_host '' listen_host '127.0.0.1' ports 7000 none none none"},
      {"measured: empty bridge before the host", {"--bridge=", "--upstream-host", "x"},
       "bridge '' upstream_host 'x' listen_host '127.0.0.1' ports 9000 none none none"},
      {"last argument", {"--upstream-host", "x", "--bridge="},
       "bridge '' upstream_host 'x' listen_host '127.0.0.1' ports 9000 none none none"},
      // An option where the one before wants its value: that value is missing.
      {"value of the option before", {"--upstream-host", "x", "--bridge", "--listen-host="},
       "exit 2\nout: \nerr: error: --bridge: 1 required BRIDGE missing\n"},
      {"after --", {"--upstream-host", "x", "--bridge", "b", "--", "--listen-host="},
       "exit 2\nout: \nerr: error: The following arguments were not expected: -- --listen-host=\n"},
      {"unknown option", {"--upstream-host", "x", "--bridge", "b", "--bogus="},
       "exit 2\nout: \nerr: error: The following argument was not expected: --bogus=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    const std::string got = outcome(parse(c.args));

    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
  }
}

TEST(ParseCli, AnOptionOfTheCommandIsNeverTakenAsAValue) {
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--bridge", "BRIDGE"},
      {"--upstream-host", "UPSTREAM_HOST"},
      {"--listen-host", "LISTEN_HOST"},
      {"--listen-login-port", "LISTEN_LOGIN_PORT"},
      {"--listen-world-port", "LISTEN_WORLD_PORT"},
      {"--ace-login-port", "ACE_LOGIN_PORT"},
      {"--ace-world-port", "ACE_WORLD_PORT"},
  };
  // What follows the option in place of its value: another option with its
  // value in one argument, one without, and the help and version flags.
  const std::vector<std::string> followers = {"--listen-login-port=7000", "--ace-world-port", "-h", "--help", "-V",
                                              "--version", "--bridge="};
  for (const auto& [option, value_name] : options) {
    for (const std::string& follower : followers) {
      if (follower.starts_with(option)) continue;
      SCOPED_TRACE(option + " " + follower);
      // The required options stay given: only the one under test lacks its value.
      std::vector<std::string> args{"wsshim"};
      for (const char* required : {"--bridge", "--upstream-host"})
        if (option != required) args.insert(args.end(), {required, "x"});
      args.insert(args.end(), {option, follower});

      auto cli = parse_cli(args);

      ASSERT_FALSE(cli.has_value()) << outcome(cli);
      EXPECT_EQ(cli.error().status, 2);
      EXPECT_EQ(cli.error().out, "");
      EXPECT_TRUE(cli.error().err.starts_with("error: " + option + ": 1 required " + value_name + " missing\n"))
          << cli.error().err;
    }
  }
}

TEST(ParseCli, AValueThatOnlyStartsWithADashIsAValue) {
  // Nothing the command declares: taken as the value, as a value of any
  // other form would be; a port then refuses it as a number.
  struct Case {
    const char* name;
    std::initializer_list<std::string> args;
    const char* outcome;
  };
  const Case cases[] = {
      {"short form of nothing", {"--bridge", "ws://b/", "--upstream-host", "-x"},
       "bridge 'ws://b/' upstream_host '-x' listen_host '127.0.0.1' ports 9000 none none none"},
      {"long form of nothing", {"--bridge", "ws://b/", "--upstream-host", "--frobnicate"},
       "bridge 'ws://b/' upstream_host '--frobnicate' listen_host '127.0.0.1' ports 9000 none none none"},
      {"a lone dash", {"--bridge", "-", "--upstream-host", "h"},
       "bridge '-' upstream_host 'h' listen_host '127.0.0.1' ports 9000 none none none"},
      {"the end of options", {"--bridge", "ws://b/", "--upstream-host", "--"},
       "bridge 'ws://b/' upstream_host '--' listen_host '127.0.0.1' ports 9000 none none none"},
      {"a negative port", {"--bridge", "b", "--upstream-host", "h", "--ace-login-port", "-7"},
       "exit 2\nout: \nerr: error: --ace-login-port: invalid value '-7'"},
      {"the name of an option as an inline value", {"--bridge=--upstream-host", "--upstream-host", "h"},
       "bridge '--upstream-host' upstream_host 'h' listen_host '127.0.0.1' ports 9000 none none none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    const std::string got = outcome(parse(c.args));

    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
  }
}

TEST(ParseCli, ErrorsShowArgumentsWithTheirUserInformationHidden) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {"stray argument", {"--bridge", "b", "--upstream-host", "h", "ws://alice:PASSWORD@host/"},
       "error: The following argument was not expected: ws://alice:***@host/"},
      {"stray argument, required options missing", {"ws://alice:PASSWORD@host/"},
       "error: The following argument was not expected: ws://alice:***@host/"},
      {"misspelt option", {"--brigde", "ws://alice:PASSWORD@host/", "--upstream-host", "h"},
       "error: The following arguments were not expected: --brigde ws://alice:***@host/"},
      {"misspelt option, one argument", {"--brigde=ws://alice:PASSWORD@host/", "--upstream-host", "h"},
       "error: The following argument was not expected: --brigde=ws://alice:***@host/"},
      {"unknown short option", {"-xws://alice:PASSWORD@host/"},
       "error: The following argument was not expected: -xws:***@host/"},
      {"after --", {"--bridge", "b", "--upstream-host", "h", "--", "ws://alice:PASSWORD@host/"},
       "error: The following arguments were not expected: -- ws://alice:***@host/"},
      {"URL as a port", {"--bridge", "b", "--upstream-host", "h", "--ace-login-port", "ws://alice:PASSWORD@host/"},
       "error: --ace-login-port: invalid value 'ws://alice:***@host/': expected an integer from 0 to 65535"},
      {"URL as a port, one argument",
       {"--bridge", "b", "--upstream-host", "h", "--ace-world-port=ws://alice:PASSWORD@h/"},
       "error: --ace-world-port: invalid value 'ws://alice:***@h/': expected an integer from 0 to 65535"},
      // Hidden as one argument, not word by word.
      {"blank in the password", {"--bridge", "b", "--upstream-host", "h", "ws://alice:PASS WORD@host/"},
       "error: The following argument was not expected: ws://alice:***@host/"},
      {"token with an empty password", {"--bridge", "b", "--upstream-host", "h", "ws://PASSWORD:@host/"},
       "error: The following argument was not expected: ws://***@host/"},
      {"token as the user name", {"--bridge", "b", "--upstream-host", "h", "ws://PASSWORD@host/"},
       "error: The following argument was not expected: ws://***@host/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    const std::string err = usage_error(c.args);
    EXPECT_TRUE(err.starts_with(std::string(c.first_line) + "\n")) << err;
    EXPECT_EQ(err.find("PASS"), std::string::npos) << err;
  }
}

TEST(ParseCli, KeepsTheUserInformationOfParsedValues) {
  auto cli = parse({"--bridge=ws://alice:PASSWORD@host/", "--upstream-host", "TOKEN:@h"});

  ASSERT_TRUE(cli.has_value()) << cli.error().err;
  EXPECT_EQ(cli->bridge, "ws://alice:PASSWORD@host/");
  EXPECT_EQ(cli->upstream_host, "TOKEN:@h");
}

TEST(ParseCli, AcceptsValidUtf8Texts) {
  auto cli = parse({"--bridge", "ws://brücke/", "--upstream-host", "ℵ.example", "--listen-host", "\xf0\x9f\x8e\xae"});

  ASSERT_TRUE(cli.has_value()) << cli.error().err;
  EXPECT_EQ(cli->upstream_host, "ℵ.example");
}

TEST(ParseCli, UsageNamesTheProgramByTheFileItWasStartedUnder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/shim/bin/my-shim", "Usage: my-shim [OPTIONS]"},
      {"wsshim", "Usage: wsshim [OPTIONS]"},
      {"", "Usage: tandrel-wsbridge [OPTIONS]"},
  };
  for (const auto& [program, usage] : cases) {
    SCOPED_TRACE(program);
    auto rejected = parse({"--nope"}, program);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_NE(rejected.error().err.find(usage), std::string::npos) << rejected.error().err;

    auto help = parse({"--help"}, program);
    ASSERT_FALSE(help.has_value());
    EXPECT_NE(help.error().out.find(usage), std::string::npos) << help.error().out;
  }
}

TEST(ParseCli, VersionPrintsNameAndVersionOnStdout) {
  // The required options are not needed for it, and an empty value after
  // it ("--bridge=") is an empty value, not a reason to take the next
  // argument or to fail.
  const std::vector<std::vector<std::string>> lines = {
      {"-V"}, {"--version"}, {"--version", "--bridge="}, {"--version", "--upstream-host=", "--listen-host", "::1"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.back());
    std::vector<std::string> args{"wsshim"};
    args.insert(args.end(), line.begin(), line.end());
    auto cli = parse_cli(args);

    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, 0);
    EXPECT_EQ(cli.error().out, "tandrel-wsbridge 0.1.0\n");
    EXPECT_EQ(cli.error().err, "");
  }
}

TEST(ParseCli, HelpShowsAboutOptionsValueNamesDefaultsAndExactHelpTexts) {
  auto help = parse({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_EQ(help.error().err, "");
  const std::string& text = help.error().out;

  const char* expected_pieces[] = {
      "UDP↔WS shim in front of an unmodified tandrel-cli. Forwards the cli's UDP traffic over WebSocket to a "
      "remote tandrel-wsbridge.\n",
      "--bridge BRIDGE",
      "--upstream-host UPSTREAM_HOST",
      "--listen-host LISTEN_HOST=127.0.0.1",
      "--listen-login-port LISTEN_LOGIN_PORT=9000",
      "--listen-world-port LISTEN_WORLD_PORT",
      "--ace-login-port ACE_LOGIN_PORT",
      "--ace-world-port ACE_WORLD_PORT",
      "-h,--help",
      "-V,--version",
      "WebSocket URL of the upstream `tandrel-wsbridge`. Example: `ws://203.0.113.10:8080/`\n",
      "ACE host to ask the bridge to relay to. Sent in the per-connection JSON handshake (see "
      "`tandrel_wsbridge::handshake`). Hostname or IP literal\n",
      "Local IP address to listen on. Point `tandrel-cli`'s `--host` at this address so it dials the shim "
      "instead of ACE directly\n",
      "Local UDP port that stands in for ACE's login port — i.e. the port `tandrel-cli` will dial. The shim "
      "binds one socket here and a second on `listen-login-port + 1` to match the `login_port` / "
      "`login_port + 1` convention the tandrel session enforces in `crates/tandrel-session/src/auth.rs:41-44`\n",
      "Override the local world UDP port. Defaults to `listen-login-port + 1`\n",
      "The ACE login port the *bridge* expects to see on the wire — i.e. what gets stamped into outgoing WS "
      "frames and what the bridge will send back in inbound WS frames. Almost always equal to "
      "`--listen-login-port`; override only if ACE is on non-standard UDP ports while `tandrel-cli` is "
      "dialing the conventional ones (or vice versa). Defaults to `--listen-login-port`\n",
      "Override the ACE world port the bridge expects on the wire. Defaults to `ace-login-port + 1`\n",
  };
  for (const char* piece : expected_pieces) EXPECT_NE(text.find(piece), std::string::npos) << piece;

  // Options in declaration order.
  EXPECT_LT(text.find("--bridge "), text.find("--upstream-host "));
  EXPECT_LT(text.find("--upstream-host "), text.find("--listen-host "));
  EXPECT_LT(text.find("--listen-host "), text.find("--listen-login-port "));
  EXPECT_LT(text.find("--listen-login-port "), text.find("--listen-world-port "));
  EXPECT_LT(text.find("--listen-world-port "), text.find("--ace-login-port "));
  EXPECT_LT(text.find("--ace-login-port "), text.find("--ace-world-port "));

  auto short_help = parse({"-h"});
  ASSERT_FALSE(short_help.has_value());
  EXPECT_EQ(short_help.error().out, text);
}

// The help word for word, as the README and the manual page quote it: each
// CLI11 release lays out an option's default in its own way, and the help
// must not change with the release the program was built on.
TEST(ParseCli, HelpIsWordForWordWhateverTheCli11Release) {
  auto help = parse({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().out, R"(UDP↔WS shim in front of an unmodified tandrel-cli. Forwards the cli's UDP traffic over WebSocket to a remote tandrel-wsbridge.

Usage: wsshim [OPTIONS] --bridge BRIDGE --upstream-host UPSTREAM_HOST

Options:
  -h,--help                   Print this help message and exit
  -V,--version                Display program version information and exit
  --bridge BRIDGE REQUIRED    WebSocket URL of the upstream `tandrel-wsbridge`. Example: `ws://203.0.113.10:8080/`
  --upstream-host UPSTREAM_HOST REQUIRED
                              ACE host to ask the bridge to relay to. Sent in the per-connection JSON handshake (see `tandrel_wsbridge::handshake`). Hostname or IP literal
  --listen-host LISTEN_HOST=127.0.0.1
                              Local IP address to listen on. Point `tandrel-cli`'s `--host` at this address so it dials the shim instead of ACE directly
  --listen-login-port LISTEN_LOGIN_PORT=9000
                              Local UDP port that stands in for ACE's login port — i.e. the port `tandrel-cli` will dial. The shim binds one socket here and a second on `listen-login-port + 1` to match the `login_port` / `login_port + 1` convention the tandrel session enforces in `crates/tandrel-session/src/auth.rs:41-44`
  --listen-world-port LISTEN_WORLD_PORT
                              Override the local world UDP port. Defaults to `listen-login-port + 1`
  --ace-login-port ACE_LOGIN_PORT
                              The ACE login port the *bridge* expects to see on the wire — i.e. what gets stamped into outgoing WS frames and what the bridge will send back in inbound WS frames. Almost always equal to `--listen-login-port`; override only if ACE is on non-standard UDP ports while `tandrel-cli` is dialing the conventional ones (or vice versa). Defaults to `--listen-login-port`
  --ace-world-port ACE_WORLD_PORT
                              Override the ACE world port the bridge expects on the wire. Defaults to `ace-login-port + 1`

)");
}

// ---- Config::from_cli -----------------------------------------------------

Cli cli_with(std::uint16_t listen_login_port = 9000, Port listen_world_port = {}, Port ace_login_port = {},
             Port ace_world_port = {}) {
  return Cli{
      .bridge = "ws://203.0.113.10:8080/",
      .upstream_host = "ace.example",
      .listen_host = "127.0.0.1",
      .listen_login_port = listen_login_port,
      .listen_world_port = listen_world_port,
      .ace_login_port = ace_login_port,
      .ace_world_port = ace_world_port,
  };
}

TEST(ConfigFromCli, DerivesThePortPlan) {
  struct Case {
    const char* name;
    Cli cli;
    std::uint16_t listen_login, listen_world, ace_login, ace_world;
  };
  const Case cases[] = {
      {"defaults", cli_with(), 9000, 9001, 9000, 9001},
      {"ace_login_given", cli_with(9000, {}, 9100), 9000, 9001, 9100, 9101},
      // The ACE world port follows the ACE login port, not the local world port.
      {"listen_world_given", cli_with(7000, 7005), 7000, 7005, 7000, 7001},
      {"world_below_login", cli_with(7000, 6000, 5000, 4000), 7000, 6000, 5000, 4000},
      {"listen_port_may_equal_ace_port", cli_with(7000, 7001, 7001, 7000), 7000, 7001, 7001, 7000},
      {"port_zero", cli_with(0), 0, 1, 0, 1},
      {"wrap_only_with_given_world_ports", cli_with(65535, 65534, {}, 1), 65535, 65534, 65535, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    auto config = Config::from_cli(c.cli);

    ASSERT_TRUE(config.has_value()) << config.error().report();
    EXPECT_EQ(config->listen_login_port, c.listen_login);
    EXPECT_EQ(config->listen_world_port, c.listen_world);
    EXPECT_EQ(config->ace_login_port, c.ace_login);
    EXPECT_EQ(config->ace_world_port, c.ace_world);
  }
}

TEST(ConfigFromCli, MovesTheTextsAndParsesTheListenAddress) {
  auto config = Config::from_cli(cli_with());

  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->bridge, "ws://203.0.113.10:8080/");
  EXPECT_EQ(config->upstream_host, "ace.example");
  EXPECT_EQ(config->listen_ip, boost::asio::ip::make_address("127.0.0.1"));
}

TEST(ConfigFromCli, RefusesInvalidSettingsWithTheFirstFailingStep) {
  struct Case {
    const char* name;
    Cli cli;
    const char* message;
  };
  auto with_upstream = [](Cli cli, std::string host) {
    cli.upstream_host = std::move(host);
    return cli;
  };
  auto with_listen_host = [](Cli cli, std::string host) {
    cli.listen_host = std::move(host);
    return cli;
  };
  const Case cases[] = {
      {"listen_ports_equal", cli_with(9000, 9000), "listen-login-port and listen-world-port must differ (got 9000 and 9000)"},
      {"listen_login_overflows", cli_with(65535), "listen-login-port + 1 overflows u16"},
      {"ace_ports_equal", cli_with(9000, {}, {}, 9000), "ace-login-port and ace-world-port must differ (got 9000 and 9000)"},
      {"ace_ports_equal_given_login", cli_with(9000, {}, 42, 42), "ace-login-port and ace-world-port must differ (got 42 and 42)"},
      // The ACE login port comes from the listen login port, not the world port.
      {"ace_login_overflows", cli_with(65535, 65534), "ace-login-port + 1 overflows u16"},
      {"ace_login_given_overflows", cli_with(9000, {}, 65535), "ace-login-port + 1 overflows u16"},
      {"upstream_empty", with_upstream(cli_with(), ""), "--upstream-host is required"},
      // The port steps come before the upstream host check.
      {"ports_before_upstream", with_upstream(cli_with(65535), ""), "listen-login-port + 1 overflows u16"},
      {"listen_host_before_everything", with_listen_host(with_upstream(cli_with(65535), ""), "localhost"),
       "invalid --listen-host (expected IP literal): localhost"},
      {"listen_host_password_hidden", with_listen_host(cli_with(), "ws://alice:PASSWORD@host/"),
       "invalid --listen-host (expected IP literal): ws://alice:***@host/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    auto config = Config::from_cli(c.cli);

    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
  }
}

TEST(ConfigFromCli, BlankUpstreamHostPasses) {
  Cli cli = cli_with();
  cli.upstream_host = " ";

  auto config = Config::from_cli(cli);

  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->upstream_host, " ");
}

TEST(ConfigFromCli, ListenHostMustBeAnIpLiteral) {
  const char* accepted[] = {"127.0.0.1", "0.0.0.0", "::1", "::", "fe80::1", "::ffff:192.0.2.1", "2001:db8::8"};
  for (const char* host : accepted) {
    SCOPED_TRACE(host);
    Cli cli = cli_with();
    cli.listen_host = host;

    auto config = Config::from_cli(cli);

    ASSERT_TRUE(config.has_value()) << config.error().report();
    EXPECT_EQ(config->listen_ip, boost::asio::ip::make_address(host));
  }

  const std::string refused[] = {"localhost",  "[::1]",       "127.0.0.1:9000", "fe80::1%lo", "fe80::1%1",
                                 "",           " 127.0.0.1",  "127.0.0.1 ",     "1.2.3",      "256.0.0.1",
                                 "01.2.3.4",   "::1::",       std::string("127.0.0.1\0x", 11)};
  for (const std::string& host : refused) {
    SCOPED_TRACE(host);
    Cli cli = cli_with();
    cli.listen_host = host;

    auto config = Config::from_cli(cli);

    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().report(),
              "invalid --listen-host (expected IP literal): " + host + "\n\nCaused by:\n    invalid IP address syntax");
  }
}

TEST(ConfigFromCli, OwnRefusalsHaveNoCause) {
  auto config = Config::from_cli(cli_with(65535));

  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().cause(), nullptr);
}

}  // namespace
}  // namespace tandrel_wsbridge::shim
