/*
 * Watches another process in two ways: strace runs as a child attached to a live pid, and a file
 * mapped into memory holds an allocation count that a preloaded library updates. The strace side
 * must be attached before the span of interest and detached after it, since the summary is read
 * once strace has ended. The counter must exist before the watched process starts, because it is
 * handed over through the environment. Both handles can be moved but have one owner, whose
 * destructor cleans up.
 */
#include "probes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace relaybench {

namespace {

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so attach can poll the log before
  // strace has created it.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for `pid` to end, at most `timeout`; kills it after that.
void reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // waitpid gives 0 while the child runs; its pid or an error ends the loop. After SIGKILL the
  // blocking wait collects the child, so no zombie stays behind.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::uint64_t SyscallCounts::total() const {
  std::uint64_t sum = 0;
  for (const auto& [name, n] : calls) sum += n;
  return sum;
}

SyscallCounts parse_strace_summary(const std::string& text) {
  // Rows: % time, seconds, usecs/call, calls, [errors,] syscall.
  SyscallCounts counts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    std::vector<std::string> cells;
    for (std::string cell; row >> cell;) cells.push_back(cell);
    // A blank errors column leaves five cells, so "40.00 0.002 10 200 read" gives 200 calls and no
    // errors entry; with six cells the fifth holds the errors. The total row is dropped because
    // total() would count everything twice.
    if (cells.size() < 5 || cells.back() == "total" || cells.back() == "syscall") continue;
    if (cells[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    counts.calls[cells.back()] = std::stoull(cells[3]);
    if (cells.size() == 6) counts.errors[cells.back()] = std::stoull(cells[4]);
  }
  return counts;
}

std::expected<StraceProbe, std::string> StraceProbe::attach(pid_t pid, const std::string& work_dir) {
  const std::string summary = work_dir + "/strace.summary";
  const std::string log = work_dir + "/strace.log";
  const std::string target = std::to_string(pid);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The log takes strace's messages, which the parent polls below, while -o keeps the summary
    // table in its own file.
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::execlp("strace", "strace", "-c", "-f", "-p", target.c_str(), "-o", summary.c_str(), nullptr);
    ::_exit(127);
  }
  // Owning the child from here on means that the timeout return below also interrupts and reaps
  // it, through the destructor.
  StraceProbe probe(child, summary);
  // strace says so on its standard error once it holds every thread.
  for (int i = 0; i < 500; ++i) {
    if (read_file(log).find("attached") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return probe;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // waitpid has already collected the child, so its pid may be reused; -1 keeps the destructor
      // from signalling it.
      probe.strace_pid_ = -1;
      return std::unexpected("strace ended at once: " + read_file(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected("strace did not attach within 5 s: " + read_file(log));
}

StraceProbe::StraceProbe(StraceProbe&& other) noexcept
    : strace_pid_(std::exchange(other.strace_pid_, -1)), summary_path_(std::move(other.summary_path_)) {}

StraceProbe::~StraceProbe() {
  if (strace_pid_ > 0) {
    ::kill(strace_pid_, SIGINT);
    reap(strace_pid_, std::chrono::seconds(10));
  }
}

std::expected<SyscallCounts, std::string> StraceProbe::detach() {
  if (strace_pid_ <= 0) return std::unexpected("strace is not attached");
  ::kill(strace_pid_, SIGINT);
  // The summary is complete only after strace has exited, so reaping comes before reading. Storing
  // -1 makes a second detach fail and the destructor do nothing.
  reap(std::exchange(strace_pid_, -1), std::chrono::seconds(10));
  auto counts = parse_strace_summary(read_file(summary_path_));
  if (counts.calls.empty()) return std::unexpected("strace left no summary in " + summary_path_);
  return counts;
}

std::expected<AllocCounter, std::string> AllocCounter::create(const std::string& work_dir,
                                                              const std::string& preload) {
  // Checked up front because the dynamic loader merely warns about a missing preload and runs the
  // program anyway, which would leave the count at 0.
  if (::access(preload.c_str(), R_OK) != 0) return std::unexpected("no counting library at " + preload);
  const std::string path = work_dir + "/alloc.counter";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  // Growing the truncated file fills it with zero bytes, so counting starts at 0; touching a
  // mapping of an empty file would raise SIGBUS.
  if (::ftruncate(fd, sizeof(std::uint64_t)) != 0) {
    ::close(fd);
    return std::unexpected("size " + path + ": " + std::strerror(errno));
  }
  void* mapped = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::unexpected("map " + path + ": " + std::strerror(errno));
  return AllocCounter(path, preload, static_cast<std::uint64_t*>(mapped));
}

AllocCounter::AllocCounter(AllocCounter&& other) noexcept
    : path_(std::move(other.path_)),
      preload_(std::move(other.preload_)),
      counter_(std::exchange(other.counter_, nullptr)) {}

AllocCounter::~AllocCounter() {
  if (counter_ != nullptr) ::munmap(counter_, sizeof(std::uint64_t));
}

std::vector<std::string> AllocCounter::env() const {
  return {"LD_PRELOAD=" + preload_, "RELAYBENCH_ALLOC_COUNTER=" + path_};
}

std::uint64_t AllocCounter::count() const {
  // Another process updates this memory, hence the atomic load; relaxed order is enough for a lone
  // number. A moved-from object has a null counter_ and must not be asked.
  return std::atomic_ref<std::uint64_t>(*counter_).load(std::memory_order_relaxed);
}

}  // namespace relaybench
