#pragma once
// The wsshim under test: started by us with free ports, watched through
// /proc, and stopped by us.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace relaybench {

struct ShimPorts {
  std::uint16_t listen_login = 0;
  std::uint16_t listen_world = 0;
  // Stamped into the frames; the bench's bridge relays nowhere, so any two
  // distinct values do.
  std::uint16_t ace_login = 9000;
  std::uint16_t ace_world = 9001;
};

struct ShimLaunch {
  std::string program;              // wsshim
  std::vector<std::string> wrapper;  // e.g. valgrind and its options; may be empty
  std::vector<std::string> env;      // NAME=value pairs added to ours
  std::string log_path;              // its standard error goes here
  std::uint16_t bridge_port = 0;
  bool tls = false;  // wss:// instead of ws://
  ShimPorts ports;
};

// Two UDP ports on 127.0.0.1 that were free a moment ago.
std::expected<ShimPorts, std::string> pick_free_ports();

class ShimProcess {
 public:
  static std::expected<ShimProcess, std::string> start(const ShimLaunch& launch);
  ShimProcess(ShimProcess&& other) noexcept;
  ShimProcess& operator=(ShimProcess&&) = delete;
  // Kills it if it still runs.
  ~ShimProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running();
  // User plus system CPU time of all its threads so far (/proc/PID/stat).
  [[nodiscard]] double cpu_seconds() const;
  // VmHWM and VmRSS from /proc/PID/status, in KiB (0 when unknown).
  [[nodiscard]] long peak_rss_kib() const;
  [[nodiscard]] long rss_kib() const;

  // Waits for it to end by itself; kills it when the time is up. Returns
  // its exit status, or -1 when it had to be killed or died of a signal.
  int wait_exit(std::chrono::milliseconds timeout);

 private:
  explicit ShimProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// A /proc/PID/status field in KiB, or 0.
long status_field_kib(pid_t pid, const char* field);

}  // namespace relaybench
