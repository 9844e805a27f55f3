#pragma once
// The arguments around CLI11's parse: "--name=" read as an empty value, and
// arguments that an error echoes shown without their secrets.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace tandrel_wsbridge::shim {

// The arguments (without the program's path) with each "--name=" of an
// option that takes a value turned into "--name" "".
std::vector<std::string> split_empty_values(const CLI::App& app, std::span<const std::string> args);

// An error text of the parser with every argument it echoes, and every
// value of "--name=value", redacted as log lines show URLs.
std::string redact_echoed(std::string_view text, std::span<const std::string> args);

}  // namespace tandrel_wsbridge::shim
