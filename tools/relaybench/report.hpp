#pragma once
// What one run measured, and how it is shown.

#include "modes.hpp"
#include "probes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relaybench {

struct RunOutcome {
  PhaseResult phase;                  // the measured phase
  std::size_t relayed_total = 0;      // every datagram of the run, warm-up included
  double cpu_seconds = 0;             // wsshim's, over the measured phase
  long peak_rss_kib = 0;              // VmHWM at the end of the measured phase
  std::vector<std::pair<double, long>> rss_samples;
  std::optional<SyscallCounts> syscalls;
  std::optional<std::uint64_t> allocs;
  std::optional<FairnessResult> fairness;    // the fairness mode's figures
  std::optional<PingFloodResult> ping_flood;  // the ping-flood mode's figures
  int exit_status = -1;
};

void print_summary(Mode mode, std::size_t size, std::size_t window, const RunOutcome& outcome);
// Markdown rows "| label: what | figure |".
void print_rows(const std::string& label, Mode mode, const RunOutcome& outcome);

}  // namespace relaybench
