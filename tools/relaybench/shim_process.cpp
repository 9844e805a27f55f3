/*
 * Runs wsshim as a child process, reads its CPU time and memory from /proc and collects its exit
 * status. start() builds the command line and environment, forks, and returns a ShimProcess that
 * owns the pid. running() and wait_exit() both reap the child and remember its status, and the
 * destructor falls back on wait_exit(). Once the child is reaped its /proc entry is gone and the
 * readers return 0, so the figures have to be read before that.
 */
#include "shim_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace relaybench {

namespace {

// The port in addr stays 0, which lets the kernel choose a free one; getsockname then reads it
// back. If socket() failed, fd is -1 and the failure comes out as a bind error.
std::expected<std::uint16_t, std::string> bind_any_udp(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(std::string("bind a probe udp socket: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

std::expected<ShimPorts, std::string> pick_free_ports() {
  // Both held at once so that they differ; released just before the shim
  // binds them.
  const int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Both results are examined only after both sockets are closed, so an error in either leaks no
  // descriptor.
  auto login = bind_any_udp(a);
  auto world = bind_any_udp(b);
  ::close(a);
  ::close(b);
  if (!login) return std::unexpected(login.error());
  if (!world) return std::unexpected(world.error());
  ShimPorts ports;
  ports.listen_login = *login;
  ports.listen_world = *world;
  return ports;
}

std::expected<ShimProcess, std::string> ShimProcess::start(const ShimLaunch& launch) {
  // With a wrapper, argv starts with it and wsshim becomes one of its arguments, so the pid kept
  // below is that of the process started as the wrapper.
  std::vector<std::string> args = launch.wrapper;
  args.push_back(launch.program);
  const auto add = [&args](const char* option, std::string value) {
    args.emplace_back(option);
    args.push_back(std::move(value));
  };
  add("--bridge", std::string(launch.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(launch.bridge_port) + "/");
  add("--upstream-host", "127.0.0.1");
  add("--listen-host", "127.0.0.1");
  add("--listen-login-port", std::to_string(launch.ports.listen_login));
  add("--listen-world-port", std::to_string(launch.ports.listen_world));
  add("--ace-login-port", std::to_string(launch.ports.ace_login));
  add("--ace-world-port", std::to_string(launch.ports.ace_world));

  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec. The
  // same holds for envp and env_strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Ours replace inherited ones of the same name: the first of two wins in
  // getenv(), and SSL_CERT_FILE, for one, is often set already.
  std::vector<std::string> env_strings;
  const auto overridden = [&launch](std::string_view entry) {
    // The name keeps its '=', so an override of PATH= replaces PATH but leaves a variable such as
    // PATH_EXTRA alone.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const auto& ours : launch.env)
      if (std::string_view(ours).starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each start empties the log. O_CLOEXEC closes this descriptor at the exec, while the copy that
  // dup2 puts on standard error stays open.
  const int log = ::open(launch.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return std::unexpected("open " + launch.log_path + ": " + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // A bench that ignores SIGPIPE (for its TLS writes) does not pass that on.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(log, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when the exec failed. start() has already succeeded in the parent, so the
    // failure shows as exit status 127 and this line in the log. _exit skips the parent's exit
    // handlers and buffered output, which the child has copies of.
    const char* text = "relaybench: cannot start wsshim\n";
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
    ::_exit(127);
  }
  ::close(log);
  return ShimProcess(pid);
}

// The source gives up its pid, so its destructor does not kill the child that now belongs here.
ShimProcess::ShimProcess(ShimProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), reaped_(other.reaped_) {}

ShimProcess::~ShimProcess() {
  // A zero timeout still checks once whether the child has ended, and otherwise kills it at once.
  if (pid_ > 0 && !reaped_) wait_exit(std::chrono::milliseconds(0));
}

// The kernel hands out an exit status once, so it is stored here and reaped_ stops later calls
// from waiting for a pid that may since belong to another process.
bool ShimProcess::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

double ShimProcess::cpu_seconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the ')' and the blank after it makes the first word read field 3, the state, which is
  // why the count below starts at 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Fields 14 and 15 are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks are 3
  // s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long status_field_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    // The colon in the prefix rules out longer field names. strtol skips the blanks before the
    // number and stops at the unit after it.
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

long ShimProcess::peak_rss_kib() const { return status_field_kib(pid_, "VmHWM"); }
long ShimProcess::rss_kib() const { return status_field_kib(pid_, "VmRSS"); }

// Checks every 5 ms until the deadline. After a kill it waits without a limit, so no zombie
// remains. A child that was reaped earlier returns its stored status at once.
int ShimProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace relaybench
