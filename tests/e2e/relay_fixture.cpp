/*
 * Starts the programs of an end-to-end test as child processes and plays the game client that
 * exchanges datagrams with them. The echo server and the bridge report their ports through a file
 * in the test's TempDir, while the shim's ports are found by binding sockets for a moment and are
 * then passed as arguments. Sockets and directories that cannot be set up throw; the functions
 * that start a process return an error text instead. The shim's environment first overrides outer
 * settings and then adds the test's own. The last functions read /proc to measure a process or to
 * see that it has stopped.
 */
#include "relay_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace wsshim_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno itself, so nothing that might change it may run between the failed call and this
// one.
[[noreturn]] void fail_setup(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Any address family, with its size, for bind and sendto.
struct SocketAddress {
  // Zeroed, and large and aligned enough for either family, which is what allows the casts to
  // sockaddr_in and sockaddr_in6.
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// inet_pton takes only literals, so no name lookup happens. IPv4 is tried first; v4 and v6 are two
// views of the same storage, and the family is set only once the text has parsed.
SocketAddress socket_address(std::string_view ip, std::uint16_t port) {
  SocketAddress out;
  const std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.size = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.size = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not an IP literal: " + text);
  }
  return out;
}

std::uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A socket of `type` bound to ip:port; returns the descriptor and the port.
std::pair<int, std::uint16_t> bound_socket(int type, std::string_view ip, std::uint16_t port) {
  // With port 0 the kernel chooses; getsockname then overwrites address with the real port, which
  // is the one returned.
  SocketAddress address = socket_address(ip, port);
  const int fd = ::socket(address.storage.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_setup("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address.storage), address.size) != 0) {
    // close() may overwrite errno, and fail_setup has to report why bind failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail_setup("bind " + std::string(ip) + " port " + std::to_string(port));
  }
  socklen_t size = sizeof address.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &size);
  return {fd, port_of(address.storage)};
}

// Waits for a port file written by `child` and returns its text. The tools
// write it through a rename, so it is never seen half written.
std::expected<std::string, std::string> await_port_file(Child& child, const std::string& path,
                                                        std::string_view name) {
  // The child needs time to start, so a missing or empty file only means "not yet" until the
  // deadline.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    if (file && !text.str().empty()) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Finished gone = child.wait(std::chrono::milliseconds(100));
  return std::unexpected(std::string(name) + " wrote no port file within 10 s; its stderr: " + gone.err);
}

// The entries go in front, so whatever the command already holds, or gets appended later, comes
// after them in the list.
Command with_test_environment(Command command) {
  // The outer environment must not steer the runtime, the filter, colours
  // or the way to the bridge.
  command.env.insert(command.env.begin(), {{"TANDREL_WORKER_THREADS", std::nullopt},
                                           {"TANDREL_LOG_STYLE", "never"},
                                           {"TANDREL_LOG", std::nullopt},
                                           {"http_proxy", std::nullopt},
                                           {"https_proxy", std::nullopt},
                                           {"HTTPS_PROXY", std::nullopt},
                                           {"all_proxy", std::nullopt},
                                           {"ALL_PROXY", std::nullopt},
                                           {"no_proxy", std::nullopt},
                                           {"NO_PROXY", std::nullopt}});
  return command;
}

}  // namespace

// An empty WSSHIM_BIN counts as unset. The next choice is the directory that holds
// WSSHIM_DEFAULT_BIN, and without that macro the bare name is returned.
std::string program(std::string_view name) {
  if (const char* dir = std::getenv("WSSHIM_BIN"); dir != nullptr && *dir != '\0')
    return std::string(dir) + "/" + std::string(name);
#ifdef WSSHIM_DEFAULT_BIN
  return (std::filesystem::path(WSSHIM_DEFAULT_BIN).parent_path() / name).string();
#else
  return std::string(name);
#endif
}

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, and pattern holds the real
  // path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "wsshim-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail_setup("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal there rather than by an exception,
  // which must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

HeldUdpPort::HeldUdpPort(std::string_view ip, std::uint16_t port) {
  std::tie(fd_, port_) = bound_socket(SOCK_DGRAM, ip, port);
}

HeldUdpPort::~HeldUdpPort() { ::close(fd_); }

// Bound but never listening: the kernel refuses connections to the port, and while the descriptor
// is open no other socket is given it.
RefusingTcpPort::RefusingTcpPort() { std::tie(fd_, port_) = bound_socket(SOCK_STREAM, "127.0.0.1", 0); }

RefusingTcpPort::~RefusingTcpPort() { ::close(fd_); }

std::expected<UdpEcho, std::string> start_udp_echo(const TempDir& dir) {
  const std::string port_file = dir.file("udp-echo.port");
  auto child = Child::start(Command{
      .path = program("udp-echo"),
      .args = {"--listen", "127.0.0.1", "--login-port", "0", "--port-file", port_file},
  });
  if (!child) return std::unexpected(child.error());
  auto text = await_port_file(*child, port_file, "udp-echo");
  if (!text) return std::unexpected(text.error());
  // The child moves into the result only now, because await_port_file still needed it.
  UdpEcho echo{std::move(*child)};
  std::istringstream ports(*text);
  // The file holds two numbers parted by white space, the login port first; with only one of them
  // the start counts as failed.
  if (!(ports >> echo.login_port >> echo.world_port)) return std::unexpected("udp-echo port file: " + *text);
  return echo;
}

std::expected<DevBridge, std::string> start_devbridge(const TempDir& dir, std::vector<std::string> options) {
  const std::string port_file = dir.file("devbridge.port");
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--port-file", port_file};
  // The caller's options follow the fixed ones, so the listen address and port file are in place
  // whatever the test adds.
  args.insert(args.end(), options.begin(), options.end());
  auto child = Child::start(Command{.path = program("devbridge"), .args = std::move(args)});
  if (!child) return std::unexpected(child.error());
  auto text = await_port_file(*child, port_file, "devbridge");
  if (!text) return std::unexpected(text.error());
  DevBridge bridge{std::move(*child)};
  std::istringstream port(*text);
  if (!(port >> bridge.port)) return std::unexpected("devbridge port file: " + *text);
  return bridge;
}

// Flags and values alternate. The env member is not part of this list; wsshim_command adds it to
// the environment.
std::vector<std::string> ShimOptions::args() const {
  return {"--bridge",           bridge,
          "--upstream-host",    "127.0.0.1",
          "--listen-host",      listen_host,
          "--listen-login-port", std::to_string(listen_login_port),
          "--listen-world-port", std::to_string(listen_world_port),
          "--ace-login-port",   std::to_string(ace_login_port),
          "--ace-world-port",   std::to_string(ace_world_port)};
}

ShimOptions shim_options(std::string bridge, std::string listen_host) {
  // Held together so that the two differ.
  HeldUdpPort login(listen_host);
  HeldUdpPort world(listen_host);
  // listen_host is moved from here, so both ports must be bound before this line. Their
  // destructors release them on return, which leaves the numbers for the shim to bind.
  ShimOptions options{.bridge = std::move(bridge), .listen_host = std::move(listen_host)};
  options.listen_login_port = login.port();
  options.listen_world_port = world.port();
  return options;
}

namespace {

// The order matters: the outer TANDREL_LOG is dealt with first, then the filter is appended if
// there is one, and the test's own variables come last.
Command wsshim_command(const ShimOptions& options, const LogFilter& log_filter) {
  Command command = with_test_environment(Command{.path = program("wsshim"), .args = options.args()});
  if (log_filter) command.env.emplace_back("TANDREL_LOG", *log_filter);
  for (const auto& [name, value] : options.env) command.env.emplace_back(name, value);
  return command;
}

}  // namespace

std::expected<Child, std::string> start_wsshim(const ShimOptions& options, const LogFilter& log_filter) {
  return Child::start(wsshim_command(options, log_filter));
}

// Builds the same command as start_wsshim, but hands back a Finished instead of a running Child.
std::expected<Finished, std::string> run_wsshim(const ShimOptions& options, const LogFilter& log_filter,
                                                std::chrono::milliseconds timeout) {
  return run_process(wsshim_command(options, log_filter), timeout);
}

// The socket is bound at once and kept for the client's lifetime, so every datagram it sends has
// the same source port.
GameClient::GameClient(std::string_view ip) : ip_(ip) {
  std::tie(fd_, port_) = bound_socket(SOCK_DGRAM, ip, 0);
  // Room for a burst of echoes that the test reads later.
  const int buffer = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

GameClient::~GameClient() { ::close(fd_); }

// The target is the client's own address with another port. The comparison is signed because
// sendto returns -1 on failure; an empty payload gives 0 and counts as sent.
bool GameClient::send(std::uint16_t port, std::string_view payload) {
  SocketAddress to = socket_address(ip_, port);
  const ssize_t n =
      ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to.storage), to.size);
  return n == static_cast<ssize_t>(payload.size());
}

std::optional<Datagram> GameClient::receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so that skipped errors do not lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short.
    std::string payload(65536, '\0');
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    // poll may wake for an error or for a datagram that is then dropped; without MSG_DONTWAIT the
    // call could block past the deadline.
    const ssize_t n = ::recvfrom(fd_, payload.data(), payload.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &size);
    // An ICMP error for an earlier send (nobody listening) is not a datagram.
    if (n < 0) continue;
    // An empty datagram gives an empty payload here, which differs from the nullopt of a timeout.
    payload.resize(static_cast<std::size_t>(n));
    return Datagram{std::move(payload), port_of(from)};
  }
}

namespace {

// A "Name:   123 kB" line of /proc/PID/status.
std::optional<long> status_kib(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon check keeps a longer name with the same beginning from matching. strtol skips the
    // blanks and stops before the unit, so "VmRSS:   123 kB" gives 123.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
// The highest resident size the process has reached so far, so it does not fall when memory is
// given back.
std::optional<long> peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

std::optional<std::chrono::milliseconds> cpu_time(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat_file, text);
  // The command name may hold blanks; the fields after it are plain.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  // utime and stime are fields 14 and 15 of the line; field 3 comes first here.
  long long utime = 0;
  long long stime = 0;
  // Reads past the eleven fields 3 to 13, so that utime is next.
  for (int index = 3; index <= 13; ++index) fields >> field;
  if (!(fields >> utime >> stime)) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplied before dividing to keep fractions of a second: at 100 ticks per second, 250 ticks
  // give 2500 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

// The state letter of /proc/PID/stat ('T' once stopped), or '?'.
char process_state(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat_file, text);
  // In "42 (wsshim) S 1" the state stands two characters after the ')'. A process that is gone
  // leaves text empty, which gives '?'.
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Stops the shim and returns once it is stopped, so that nothing sent from
// here on is read before it resumes.
bool stop_shim(const Child& shim) {
  shim.send_signal(SIGSTOP);
  // The signal takes effect some time after it is sent, so the state is polled, 500 times with 10
  // ms between, or about 5 s. After false the signal is still out, and the shim may stop later.
  for (int i = 0; i < 500; ++i) {
    if (process_state(shim.pid()) == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace wsshim_e2e
