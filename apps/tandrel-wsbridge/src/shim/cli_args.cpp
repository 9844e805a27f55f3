#include "shim/cli_args.hpp"

#include "shim/redact.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <utility>

namespace tandrel_wsbridge::shim {

namespace {

const CLI::Option* value_option(const CLI::App& app, const std::string& name) {
  auto options = app.get_options([&](const CLI::Option* o) { return o->check_lname(name); });
  if (options.empty() || options.front()->get_items_expected_min() == 0) return nullptr;
  return options.front();
}

// "--name", "--name=value" or "-c" for an option the command declares,
// flags included. Anything else that starts with '-' ("-x", "-1") is a
// value like any other.
bool names_option(const CLI::App& app, const std::string& arg) {
  std::string name;
  std::string value;
  if (CLI::detail::split_long(arg, name, value))
    return !app.get_options([&](const CLI::Option* o) { return o->check_lname(name); }).empty();
  if (arg.size() == 2 && arg[0] == '-') {
    const std::string letter = arg.substr(1);
    return !app.get_options([&](const CLI::Option* o) { return o->check_sname(letter); }).empty();
  }
  return false;
}

}  // namespace

// CLI11 reads "--name=" as the name alone and takes the next argument as
// its value, so an unset shell variable would shift every value after it.
// "--name=" becomes "--name" "" here, which CLI11 reads like `--name ""`.
// CLI11 also takes the next argument as a value whatever it is; one that
// names an option of the command is a value forgotten, not a value, so it
// is reported as missing. Only where CLI11 sees an option: not in the value
// of the one before, and not after "--".
PreparedArgs prepare_args(const CLI::App& app, std::span<const std::string> args) {
  PreparedArgs out;
  out.args.reserve(args.size() + 1);
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    std::string name;
    std::string value;
    const CLI::Option* option = nullptr;
    if (CLI::detail::split_long(arg, name, value)) option = value_option(app, name);
    if (option == nullptr) {
      out.args.push_back(arg);
      continue;
    }
    const bool inline_value = arg.find('=') != std::string::npos;
    if (inline_value && value.empty()) {
      out.args.push_back("--" + name);
      out.args.emplace_back();
      continue;
    }
    out.args.push_back(arg);
    if (inline_value || i + 1 == args.size()) continue;
    if (names_option(app, args[i + 1])) {
      if (out.missing_value == nullptr) out.missing_value = option;
      continue;
    }
    // The next argument is this option's value, whatever else it looks like.
    out.args.push_back(args[++i]);
  }
  out.args.insert(out.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

namespace {

// An argument as an error may show it: URL user information hidden as in
// log lines, the option name of "--name=URL" kept.
std::string redact_argument(const std::string& arg) {
  if (arg.starts_with("--")) {
    auto eq = arg.find('=');
    // An '@' before the '=' could belong to a secret in the name part.
    if (eq != arg.npos && arg.find('@') > eq) return arg.substr(0, eq + 1) + redact_url(arg.substr(eq + 1));
  }
  return redact_url(arg);
}

}  // namespace

// CLI11 echoes arguments in several messages (the unexpected ones, a
// rejected value, the value part of "--name=value"), and may echo them in
// more after an update. Rather than chase each message, the finished text
// is scanned once and every argument, or value of "--name=value", that
// holds user information is replaced by its redacted form; at each place
// the longest match wins, so one argument inside another is not half
// replaced. The parsed values themselves are never touched: dialing needs
// the real URL.
std::string redact_echoed(std::string_view text, std::span<const std::string> args) {
  std::vector<std::pair<std::string, std::string>> secrets;  // shown as given, shown redacted
  auto add = [&](const std::string& piece) {
    if (piece.empty()) return;
    std::string redacted = redact_argument(piece);
    if (redacted != piece) secrets.emplace_back(piece, std::move(redacted));
  };
  for (const std::string& arg : args) {
    add(arg);
    std::string name;
    std::string value;
    if (CLI::detail::split_long(arg, name, value) && arg.find('=') != arg.npos) add(value);
  }
  if (secrets.empty()) return std::string(text);
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto hit = std::ranges::find_if(secrets, [&](const auto& s) { return text.substr(i).starts_with(s.first); });
    if (hit == secrets.end()) {
      out += text[i++];
      continue;
    }
    out += hit->second;
    i += hit->first.size();
  }
  return out;
}

}  // namespace tandrel_wsbridge::shim
