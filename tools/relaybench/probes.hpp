#pragma once
// What the bench can watch inside wsshim besides /proc: its system calls
// (strace -c attached for the measured phase) and its heap allocations
// (a preloaded counting malloc writing into a shared counter).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace relaybench {

// System calls by name over the traced span, all threads together.
struct SyscallCounts {
  std::map<std::string, std::uint64_t> calls;
  std::map<std::string, std::uint64_t> errors;
  [[nodiscard]] std::uint64_t total() const;
};

class StraceProbe {
 public:
  // Attaches `strace -c -f` to `pid` and returns once every thread is
  // traced (or fails after a few seconds).
  static std::expected<StraceProbe, std::string> attach(pid_t pid, const std::string& work_dir);
  StraceProbe(StraceProbe&& other) noexcept;
  StraceProbe& operator=(StraceProbe&&) = delete;
  ~StraceProbe();

  // Detaches and reads the summary.
  std::expected<SyscallCounts, std::string> detach();

 private:
  StraceProbe(pid_t strace_pid, std::string summary_path)
      : strace_pid_(strace_pid), summary_path_(std::move(summary_path)) {}
  pid_t strace_pid_ = -1;
  std::string summary_path_;
};

// The parsed table that `strace -c` writes.
SyscallCounts parse_strace_summary(const std::string& text);

class AllocCounter {
 public:
  // A counter file in `work_dir`; `preload` is the counting library.
  static std::expected<AllocCounter, std::string> create(const std::string& work_dir, const std::string& preload);
  AllocCounter(AllocCounter&& other) noexcept;
  AllocCounter& operator=(AllocCounter&&) = delete;
  ~AllocCounter();

  // NAME=value pairs for the shim's environment.
  [[nodiscard]] std::vector<std::string> env() const;
  // Allocations counted so far.
  [[nodiscard]] std::uint64_t count() const;

 private:
  AllocCounter(std::string path, std::string preload, std::uint64_t* counter)
      : path_(std::move(path)), preload_(std::move(preload)), counter_(counter) {}
  std::string path_;
  std::string preload_;
  std::uint64_t* counter_ = nullptr;
};

}  // namespace relaybench
