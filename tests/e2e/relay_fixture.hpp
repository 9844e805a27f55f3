#pragma once
// The pieces of an end-to-end relay on loopback: the built programs (wsshim,
// the udp-echo game server and the devbridge bridge) started with free
// ports, ports held busy or refusing, and a UDP socket that plays the game
// client. Socket set-up failures on loopback throw std::runtime_error, which
// fails the test that hit them.

#include "run_process.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsshim_e2e {

// The built program `name` ("wsshim", "devbridge", "udp-echo"): from the
// directory in WSSHIM_BIN, else next to the wsshim this test was built with.
std::string program(std::string_view name);

// A fresh directory for port files, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A UDP socket bound for as long as this lives, so that the port is in use.
class HeldUdpPort {
 public:
  explicit HeldUdpPort(std::string_view ip = "127.0.0.1", std::uint16_t port = 0);
  ~HeldUdpPort();
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that refuses every connection while this lives:
// it is bound but never listens, so no other test can take it meanwhile.
class RefusingTcpPort {
 public:
  RefusingTcpPort();
  ~RefusingTcpPort();
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The stand-in game server, echoing on both of its ports.
struct UdpEcho {
  Child child;
  std::uint16_t login_port = 0;
  std::uint16_t world_port = 0;
};
std::expected<UdpEcho, std::string> start_udp_echo(const TempDir& dir);

// The stand-in bridge; `options` go to devbridge as they are.
struct DevBridge {
  Child child;
  std::uint16_t port = 0;
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
};
std::expected<DevBridge, std::string> start_devbridge(const TempDir& dir, std::vector<std::string> options = {});

// wsshim's command line. The listen ports are always given explicitly.
struct ShimOptions {
  std::string bridge;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_login_port = 0;
  std::uint16_t listen_world_port = 0;
  std::uint16_t ace_login_port = 9000;
  std::uint16_t ace_world_port = 9001;
  // More of wsshim's environment, e.g. SSL_CERT_FILE for a test CA.
  std::vector<std::pair<std::string, std::string>> env{};
  [[nodiscard]] std::vector<std::string> args() const;
};
// Listen ports on `listen_host` that were free a moment ago (bound to port 0,
// then released); the ACE ports stay 9000 and 9001.
ShimOptions shim_options(std::string bridge, std::string listen_host = "127.0.0.1");

// The log filter for wsshim: a value sets TANDREL_LOG, nullopt leaves it
// unset. Colours are always off and the worker count is the default.
using LogFilter = std::optional<std::string>;
std::expected<Child, std::string> start_wsshim(const ShimOptions& options, const LogFilter& log_filter = "info");
// For runs that end on their own.
std::expected<Finished, std::string> run_wsshim(const ShimOptions& options, const LogFilter& log_filter = "info",
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The game client: one UDP socket on an ephemeral port of `ip`.
struct Datagram {
  std::string payload;
  std::uint16_t from_port = 0;
};
class GameClient {
 public:
  explicit GameClient(std::string_view ip = "127.0.0.1");
  ~GameClient();
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  // To `port` on the client's own address. False if the send failed.
  bool send(std::uint16_t port, std::string_view payload);
  std::optional<Datagram> receive(std::chrono::milliseconds timeout);
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool v6_ = false;
  std::string ip_;
};

// Of a running process, from /proc: resident memory in KiB, now and at its
// most since it started the program it runs (which, unlike the rusage of a
// child, does not count what the test process held when it forked), and
// the user plus system CPU time used so far.
std::optional<long> resident_kib(pid_t pid);
std::optional<long> peak_resident_kib(pid_t pid);
std::optional<std::chrono::milliseconds> cpu_time(pid_t pid);

// The state letter of /proc/PID/stat ('T' once stopped), or '?'.
char process_state(pid_t pid);
// Stops the shim and returns once it is stopped, so that nothing sent from
// here on is read before it resumes.
bool stop_shim(const Child& shim);

}  // namespace wsshim_e2e
