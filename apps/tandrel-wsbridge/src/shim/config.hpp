#pragma once
// The command line (`Cli`) and the validated settings of one run (`Config`).

#include "diag/error.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tandrel_wsbridge::shim {

struct Cli {
  std::string bridge;
  std::string upstream_host;
  std::string listen_host;
  std::uint16_t listen_login_port = 9000;
  std::optional<std::uint16_t> listen_world_port;
  std::optional<std::uint16_t> ace_login_port;
  std::optional<std::uint16_t> ace_world_port;

  // Parses the process's arguments. Returns only on success: help and
  // version exit 0, every parse error exits 2.
  static Cli parse(int argc, char** argv);
};

// How a command line that leads to no run ends the process: help and
// version (status 0, text for standard output) or a rejection (status 2,
// text for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Cli::parse without printing or exiting. `args` is the process's argument
// vector, the program's path first.
std::expected<Cli, CliExit> parse_cli(std::span<const std::string> args);

struct Config {
  std::string bridge;
  std::string upstream_host;
  boost::asio::ip::address listen_ip;
  std::uint16_t listen_login_port = 0;
  std::uint16_t listen_world_port = 0;
  std::uint16_t ace_login_port = 0;
  std::uint16_t ace_world_port = 0;

  static tandrel::diag::Result<Config> from_cli(Cli cli);
};

}  // namespace tandrel_wsbridge::shim
