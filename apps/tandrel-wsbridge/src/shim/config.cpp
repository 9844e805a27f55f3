#include "shim/config.hpp"

#include "shim/cli_args.hpp"
#include "shim/redact.hpp"

#include "diag/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

namespace tandrel_wsbridge::shim {

using tandrel::diag::Error;
using tandrel::diag::fail;
using tandrel::diag::Result;

namespace {

constexpr const char* kCommandName = "tandrel-wsbridge";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kAbout =
    "UDP↔WS shim in front of an unmodified tandrel-cli. Forwards the cli's UDP traffic over WebSocket to a "
    "remote tandrel-wsbridge.";

constexpr const char* kDefaultListenHost = "127.0.0.1";
constexpr std::uint16_t kDefaultListenLoginPort = 9000;

constexpr const char* kBridgeHelp =
    "WebSocket URL of the upstream `tandrel-wsbridge`. Example: `ws://203.0.113.10:8080/`";
constexpr const char* kUpstreamHostHelp =
    "ACE host to ask the bridge to relay to. Sent in the per-connection JSON handshake (see "
    "`tandrel_wsbridge::handshake`). Hostname or IP literal";
constexpr const char* kListenHostHelp =
    "Local IP address to listen on. Point `tandrel-cli`'s `--host` at this address so it dials the shim "
    "instead of ACE directly";
constexpr const char* kListenLoginPortHelp =
    "Local UDP port that stands in for ACE's login port — i.e. the port `tandrel-cli` will dial. The shim "
    "binds one socket here and a second on `listen-login-port + 1` to match the `login_port` / "
    "`login_port + 1` convention the tandrel session enforces in `crates/tandrel-session/src/auth.rs:41-44`";
constexpr const char* kListenWorldPortHelp =
    "Override the local world UDP port. Defaults to `listen-login-port + 1`";
constexpr const char* kAceLoginPortHelp =
    "The ACE login port the *bridge* expects to see on the wire — i.e. what gets stamped into outgoing WS "
    "frames and what the bridge will send back in inbound WS frames. Almost always equal to "
    "`--listen-login-port`; override only if ACE is on non-standard UDP ports while `tandrel-cli` is dialing "
    "the conventional ones (or vice versa). Defaults to `--listen-login-port`";
constexpr const char* kAceWorldPortHelp =
    "Override the ACE world port the bridge expects on the wire. Defaults to `ace-login-port + 1`";

// ---- command line ---------------------------------------------------------

// Decimal digits only: no sign, no blanks, no hex or octal prefix.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Validators without a description, so that the help shows the value
// name alone.
CLI::Validator port_value() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_port(value)) return {};
        return fmt::format("invalid value '{}': expected an integer from 0 to 65535", value);
      },
      "");
}

CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (tandrel::diag::is_valid_utf8(value)) return {};
        return "value is not valid UTF-8";
      },
      "");
}

// The usage line names the required options, so a rejected command line
// shows what a minimal one looks like; a blank line parts the about text
// from it in the help.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    return CLI::Formatter::make_description(app) + "\n";
  }

  // The whole help, laid out here too: CLI11 2.3 ends it with a blank line
  // and 2.4 does not. The command has no positionals, subcommands or footer.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return make_description(app) + make_usage(app, std::move(name)) + make_groups(app, mode) + "\n";
  }

  // What follows an option's names: "VALUE_NAME=default", then "REQUIRED".
  // Written here rather than left to CLI11, whose 2.4 shows a default as
  // " [default] " where 2.3 wrote "=default"; the help is the same on both.
  // Every option takes one value or none, with no env, needs or excludes.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (opt->get_type_size() == 0) return out;
    if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
    if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
    if (opt->get_required()) out += " REQUIRED";
    return out;
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = "Usage: " + name + " [OPTIONS]";
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_required(); }))
      usage += fmt::format(" {} {}", opt->get_name(), opt->get_type_name());
    return usage + "\n";
  }
};

// The usage line names the program by the file name it was started under.
std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return kCommandName;
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? std::string(kCommandName) : name;
}

void declare(CLI::App& app) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("-V,--version", fmt::format("{} {}", kCommandName, kVersion));
  // Every option takes one value and may be given once; CLI11's default
  // policy (Throw) rejects a repeat.
  auto text = [&](const char* name, const char* value_name, const char* help) {
    return app.add_option(name)->description(help)->type_name(value_name)->expected(1)->check(utf8_text());
  };
  auto port = [&](const char* name, const char* value_name, const char* help) {
    return app.add_option(name)->description(help)->type_name(value_name)->expected(1)->check(port_value());
  };
  text("--bridge", "BRIDGE", kBridgeHelp)->required();
  text("--upstream-host", "UPSTREAM_HOST", kUpstreamHostHelp)->required();
  // force_callback: a default goes through the checks like a given value
  // and then shows up among the results.
  text("--listen-host", "LISTEN_HOST", kListenHostHelp)->default_val(kDefaultListenHost)->force_callback();
  port("--listen-login-port", "LISTEN_LOGIN_PORT", kListenLoginPortHelp)
      ->default_val(kDefaultListenLoginPort)
      ->force_callback();
  port("--listen-world-port", "LISTEN_WORLD_PORT", kListenWorldPortHelp);
  port("--ace-login-port", "ACE_LOGIN_PORT", kAceLoginPortHelp);
  port("--ace-world-port", "ACE_WORLD_PORT", kAceWorldPortHelp);
}

std::string rejection_text(const CLI::App& app, std::string_view message) {
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                     HelpFormatter{}.make_usage(&app, app.get_name()));
}

std::unexpected<CliExit> exit_for(const CLI::App& app, const CLI::ParseError& e) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(e, out, err);
  // CLI11 has a code per kind of error; a rejected command line is 2.
  return std::unexpected(CliExit{code == 0 ? 0 : 2, out.str(), err.str()});
}

// The arguments CLI11 did not take, in the order given: its own error
// joins them last one first.
CLI::ExtrasError extras_error(const CLI::App& app) {
  std::vector<std::string> extras = app.remaining();
  std::reverse(extras.begin(), extras.end());
  return CLI::ExtrasError(std::move(extras));
}

// The value given for `option`, or its default; nullopt if it has neither.
std::optional<std::string> value_of(const CLI::App& app, const std::string& option) {
  const auto& results = app.get_option(option)->results();
  if (results.empty()) return std::nullopt;
  return results.front();
}

std::optional<std::uint16_t> port_of(const CLI::App& app, const std::string& option) {
  auto text = value_of(app, option);
  return text ? parse_port(*text) : std::nullopt;
}

std::expected<Cli, CliExit> fill_cli(const CLI::App& app) {
  auto missing = [&](const char* id) {
    return std::unexpected(
        CliExit{2, "", rejection_text(app, fmt::format("the following required argument was not provided: {}", id))});
  };
  Cli cli;
  auto bridge = value_of(app, "--bridge");
  if (!bridge) return missing("bridge");
  cli.bridge = std::move(*bridge);
  auto upstream_host = value_of(app, "--upstream-host");
  if (!upstream_host) return missing("upstream_host");
  cli.upstream_host = std::move(*upstream_host);
  auto listen_host = value_of(app, "--listen-host");
  if (!listen_host) return missing("listen_host");
  cli.listen_host = std::move(*listen_host);
  auto listen_login_port = port_of(app, "--listen-login-port");
  if (!listen_login_port) return missing("listen_login_port");
  cli.listen_login_port = *listen_login_port;
  cli.listen_world_port = port_of(app, "--listen-world-port");
  cli.ace_login_port = port_of(app, "--ace-login-port");
  cli.ace_world_port = port_of(app, "--ace-world-port");
  return cli;
}

std::expected<Cli, CliExit> parse_declared(CLI::App& app, std::span<const std::string> args) {
  PreparedArgs prepared = prepare_args(app, args);
  // Worded as CLI11 words a value missing at the end of the command line.
  if (const CLI::Option* option = prepared.missing_value)
    return exit_for(app, CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), 1, option->get_type_name()));
  // CLI11 takes the arguments last one first.
  std::vector<std::string> reversed = std::move(prepared.args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::RequiredError& e) {
    // CLI11 checks the required options before it looks at what it did not
    // recognise; an unknown argument is the more useful thing to report.
    if (!app.remaining().empty()) return exit_for(app, extras_error(app));
    return exit_for(app, e);
  } catch (const CLI::ExtrasError&) {
    return exit_for(app, extras_error(app));
  } catch (const CLI::ParseError& e) {
    return exit_for(app, e);
  }
  return fill_cli(app);
}

// ---- configuration --------------------------------------------------------

// An IPv4 or IPv6 literal, never a name: make_address does no lookup. It
// would take an IPv6 zone ("%eth0") and stop at a NUL, so both are refused
// before it sees the text.
std::optional<boost::asio::ip::address> parse_ip_literal(const std::string& text) {
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// `port` + 1 for a port that was not given; `what` names the login port.
Result<std::uint16_t> next_port(std::uint16_t port, std::string_view what) {
  if (port == 65535) return fail(fmt::format("{} + 1 overflows u16", what));
  return static_cast<std::uint16_t>(port + 1);
}

}  // namespace

std::expected<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  CLI::App app(kAbout, program_name(args));
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) { return rejection_text(*failed, e.what()); });
  declare(app);
  // Without the program's path.
  const auto given = args.empty() ? args : args.subspan(1);
  auto cli = parse_declared(app, given);
  if (!cli) cli.error().err = redact_echoed(cli.error().err, given);
  return cli;
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto cli = parse_cli(args);
  if (cli) return std::move(*cli);
  const CliExit& exit = cli.error();
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

Result<Config> Config::from_cli(Cli cli) {
  auto listen_ip = parse_ip_literal(cli.listen_host);
  if (!listen_ip)
    // Redacted: a URL given here by mistake may carry a password.
    return std::unexpected(
        Error(fmt::format("invalid --listen-host (expected IP literal): {}", redact_url(cli.listen_host)),
              Error("invalid IP address syntax")));

  std::uint16_t listen_world_port = 0;
  if (cli.listen_world_port) {
    if (*cli.listen_world_port == cli.listen_login_port)
      return fail(fmt::format("listen-login-port and listen-world-port must differ (got {} and {})",
                              cli.listen_login_port, *cli.listen_world_port));
    listen_world_port = *cli.listen_world_port;
  } else {
    auto next = next_port(cli.listen_login_port, "listen-login-port");
    if (!next) return std::unexpected(std::move(next.error()));
    listen_world_port = *next;
  }

  // The ACE login port follows the local login port, never the world port.
  const std::uint16_t ace_login_port = cli.ace_login_port.value_or(cli.listen_login_port);

  std::uint16_t ace_world_port = 0;
  if (cli.ace_world_port) {
    if (*cli.ace_world_port == ace_login_port)
      return fail(fmt::format("ace-login-port and ace-world-port must differ (got {} and {})", ace_login_port,
                              *cli.ace_world_port));
    ace_world_port = *cli.ace_world_port;
  } else {
    auto next = next_port(ace_login_port, "ace-login-port");
    if (!next) return std::unexpected(std::move(next.error()));
    ace_world_port = *next;
  }

  if (cli.upstream_host.empty()) return fail("--upstream-host is required");

  return Config{
      .bridge = std::move(cli.bridge),
      .upstream_host = std::move(cli.upstream_host),
      .listen_ip = *listen_ip,
      .listen_login_port = cli.listen_login_port,
      .listen_world_port = listen_world_port,
      .ace_login_port = ace_login_port,
      .ace_world_port = ace_world_port,
  };
}

}  // namespace tandrel_wsbridge::shim
