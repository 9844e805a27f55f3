#pragma once
// What one run measured, and how it is shown.

#include "modes.hpp"
#include "probes.hpp"
#include "soak.hpp"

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
  double bench_cpu_seconds = 0;       // relaybench's own (client and bridge), the same span
  long peak_rss_kib = 0;              // VmHWM at the end of the measured phase
  std::vector<std::pair<double, long>> rss_samples;
  std::optional<SyscallCounts> syscalls;
  std::optional<std::uint64_t> allocs;
  std::optional<FairnessResult> fairness;    // the fairness mode's figures
  std::optional<PingFloodResult> ping_flood;  // the ping-flood mode's figures
  std::optional<BigMessageResult> big_message;          // the big-message mode's figures
  std::optional<EndlessMessageResult> endless_message;  // the endless-message mode's figures
  std::optional<SoakResult> soak;                       // the soak mode's figures
  int exit_status = -1;
  std::string transport;  // ws://, or wss:// with the TLS version and cipher
  double open_ms = 0;     // the bridge's accept to the hello answered
  double dial_ms = 0;     // wsshim's start to the hello answered, the proxy's steps included
  bool proxied = false;   // through the bench's CONNECT tunnel (RELAYBENCH_PROXY=connect)
};

void print_summary(Mode mode, std::size_t size, std::size_t window, const RunOutcome& outcome);
// Markdown rows "| label: what | figure |".
void print_rows(const std::string& label, Mode mode, const RunOutcome& outcome);

#if RELAYBENCH_TLS
// Runs of one mode over ws:// and over wss://, taken in turn.
struct TransportRuns {
  Mode mode;
  std::vector<RunOutcome> ws;
  std::vector<RunOutcome> wss;
};
// The median figures of each side, wss / ws with their ratio, as text and
// as markdown rows with `label`, and whether the aims hold: round trip p50
// within 1.2× of ws://, every flood rate at least 0.6× of it.
void print_tls_comparison(const std::string& label, const std::vector<TransportRuns>& runs);
#endif

}  // namespace relaybench
