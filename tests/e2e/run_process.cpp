/*
 * Runs a program with its stdout and stderr on pipes and collects what it writes. Child::start
 * spawns the process, and the Child then owns the pid and the two read ends, with -1 marking what
 * it no longer holds. Output is read only in pump, which wait_for and wait call in a loop until a
 * deadline, so nothing is collected between such calls. wait reaps the process and hands over its
 * result; a Child destroyed before that kills it.
 */
#include "run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace wsshim_e2e {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Starts from this process's environment and applies command.env on top: a value sets or replaces
// a variable, an empty optional removes it.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first = separates, so "A=b=c" gives A the value "b=c".
    vars[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : command.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into texts, which must outlive them and stay unchanged. The null at the end is
// how exec finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Finished finished_from(int wait_status) {
  Finished f;
  if (WIFEXITED(wait_status)) f.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) f.signal = WTERMSIG(wait_status);
  return f;
}

}  // namespace

std::expected<Child, std::string> Child::start(const Command& command) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps programs started later from inheriting a write end, which would hold off
  // the end of file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const auto error = errno_text("pipe2");
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies; the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> argv_texts{command.argv0.value_or(command.path)};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.path.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child has its own copies by now. The write ends closed next would otherwise keep read from
  // ever reporting the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    return std::unexpected("posix_spawn " + command.path + ": " + std::strerror(rc));
  }
  return Child(pid, out_pipe[0], err_pipe[0]);
}

// The source is left with -1 throughout, so its destructor neither kills the process nor closes
// the pipes.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    close_pipes();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  kill_and_reap();
  close_pipes();
}

void Child::close_pipes() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// SIGKILL also ends a stopped process, so the wait does not hang on one. The pid is cleared
// because the system may reuse it once the process is reaped.
void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Child::send_signal(int signal_number) const {
  // Without the check, a pid of -1 would make kill signal every process this one may signal.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

void Child::close_err() {
  if (err_fd_ >= 0) ::close(err_fd_);
  err_fd_ = -1;
}

// Does one round of poll and read. True means the caller may go on; false means the deadline
// passed, both pipes are closed or poll failed.
bool Child::pump(Clock::time_point deadline) {
  pollfd fds[2];
  std::string* sinks[2];
  int* owners[2];
  nfds_t count = 0;
  for (auto [fd, sink] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    if (*fd < 0) continue;
    fds[count] = pollfd{*fd, POLLIN, 0};
    sinks[count] = sink;
    owners[count] = fd;
    ++count;
  }
  if (count == 0) return false;

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(left.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;

  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    // End of file or a lasting error closes the pipe and sets the member to -1 through owners, so
    // later rounds skip it.
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

// text must be out_ or err_, since it grows only through pump. Both pipes are drained meanwhile,
// so the child cannot block on the one not searched. Output collected earlier counts as a match
// too.
bool Child::wait_for(const std::string& text, std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (text.find(needle) == std::string::npos) {
    if (!pump(deadline)) return text.find(needle) != std::string::npos;
  }
  return true;
}

bool Child::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(err_, needle, timeout);
}

bool Child::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(out_, needle, timeout);
}

Finished Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pump(deadline)) {
  }
  // The pipes may have ended before the process did; poll for its end.
  int wait_status = 0;
  pid_t reaped = 0;
  rusage usage{};
  // Asks at least once, even past the deadline, so a process that has already ended is not
  // reported as timed out.
  while (pid_ > 0 && (reaped = ::wait4(pid_, &wait_status, WNOHANG, &usage)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);

  Finished finished;
  if (pid_ > 0 && reaped == pid_) {
    finished = finished_from(wait_status);
    finished.peak_rss_kib = usage.ru_maxrss;
    pid_ = -1;
  } else if (pid_ > 0) {
    kill_and_reap();
    finished.timed_out = true;
    finished.signal = SIGKILL;
  }
  // Anything written before the end is still in the pipes.
  while (pump(Clock::now() + 100ms)) {
  }
  close_pipes();
  finished.out = out_;
  finished.err = err_;
  return finished;
}

std::expected<Finished, std::string> run_process(const Command& command, std::chrono::milliseconds timeout) {
  auto child = Child::start(command);
  if (!child) return std::unexpected(child.error());
  return child->wait(timeout);
}

}  // namespace wsshim_e2e
