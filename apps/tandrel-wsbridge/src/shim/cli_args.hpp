#pragma once
// The arguments around CLI11's parse: "--name=" read as an empty value, an
// option name never taken as the value of the option before it, and
// arguments that an error echoes shown without their secrets.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tandrel_wsbridge::shim {

struct PreparedArgs {
  // The arguments (without the program's path) with each "--name=" of an
  // option that takes a value turned into "--name" "".
  std::vector<std::string> args;
  // The first option whose value is missing because the argument after it
  // names an option of the command ("--upstream-host --listen-host=::1"),
  // or null.
  const CLI::Option* missing_value = nullptr;
};

PreparedArgs prepare_args(const CLI::App& app, std::span<const std::string> args);

// An error text of the parser with every argument it echoes, and every
// value of "--name=value", redacted as log lines show URLs.
std::string redact_echoed(std::string_view text, std::span<const std::string> args);

}  // namespace tandrel_wsbridge::shim
