#pragma once
// Runs a program as a child process with its standard output and error on
// pipes, for tests that treat the built binaries as black boxes.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsshim_e2e {

using namespace std::chrono_literals;

struct Command {
  std::string path{};
  std::vector<std::string> args{};  // after argv[0]
  // argv[0]; the path when absent.
  std::optional<std::string> argv0{};
  // Changes to this process's environment: a value sets the variable,
  // nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
};

struct Finished {
  int status = -1;  // exit status, -1 if a signal ended the process
  int signal = 0;   // the signal that ended it, else 0
  bool timed_out = false;  // killed with SIGKILL after the deadline
  // The most resident memory it had (0 if killed at the deadline). Counts
  // what the test process held when it started the child, too.
  long peak_rss_kib = 0;
  std::string out;
  std::string err;
};

// A child started in the background. Standard input is /dev/null. The
// destructor kills (SIGKILL) and reaps a child that is still running, so a
// failed assertion leaves no process behind.
class Child {
 public:
  static std::expected<Child, std::string> start(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Everything read from the pipes so far.
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

  // Reads until `needle` has appeared in standard error (from the start of
  // the output), or until the timeout or the end of both pipes. True when
  // it appeared.
  bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout);
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout);

  void send_signal(int signal_number) const;

  // Closes this end of the standard-error pipe: the child's next write
  // there meets a reader that has gone.
  void close_err();

  // Reads both pipes to their end and reaps the child; past the timeout the
  // child is killed and the result marked timed_out.
  Finished wait(std::chrono::milliseconds timeout = 10s);

 private:
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

  using Clock = std::chrono::steady_clock;
  // Reads what is available, waiting until `deadline` for something to
  // come; false once the deadline passed or both pipes ended.
  bool pump(Clock::time_point deadline);
  bool wait_for(const std::string& text, std::string_view needle, std::chrono::milliseconds timeout);
  void close_pipes();
  void kill_and_reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// Starts the command and waits for it to end.
std::expected<Finished, std::string> run_process(const Command& command, std::chrono::milliseconds timeout = 10s);

}  // namespace wsshim_e2e
