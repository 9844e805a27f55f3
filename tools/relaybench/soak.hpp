#pragma once
// soak: game-shaped traffic through the shim for minutes or hours, with the
// shim's memory and CPU sampled every second, to show whether they stay flat
// over a long session.

#include "modes.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace relaybench {

// The traffic, as `relaybench soak --help` and bench/RESULTS.md describe it.
inline constexpr const char* SOAK_PATTERN =
    "one game client socket on both ports. World port: the client sends 30 datagrams/s of 40-200 bytes, each "
    "echoed by the bridge (the round trip measured), and the bridge pushes 20 datagrams/s of 60-400 bytes of its "
    "own; one datagram in 200 each way is 1-4 KiB instead. Login port: a burst at the start and every 5 minutes, "
    "16 datagrams of 60-300 bytes sent at once, each echoed, and 4 pushes of 1-4 KiB from the bridge";

struct SoakSample {
  double at_s = 0;   // since the soak began
  long rss_kib = 0;  // VmRSS
  long anon_kib = 0; // RssAnon: the process's own memory, without mapped files
  double cpu_s = 0;  // user + system, since the soak began
};

struct SoakResult {
  double seconds = 0;  // the traffic's span, without the final wait for stragglers
  std::size_t to_bridge_sent = 0;
  std::size_t to_bridge_arrived = 0;
  std::size_t to_client_sent = 0;  // echoes and pushes the bridge wrote
  std::size_t to_client_arrived = 0;
  std::size_t wrong_port = 0;  // arrived from the other port than their own
  std::size_t big = 0;         // 1-4 KiB datagrams, both ways
  std::size_t login_bursts = 0;
  std::vector<double> rtt_us;       // sorted
  std::vector<SoakSample> samples;  // one a second
  long peak_rss_kib = 0;            // VmHWM at the end
};

// Runs the pattern for `duration`; the session's deadline bounds it too.
std::expected<SoakResult, std::string> run_soak(Session& session, std::chrono::seconds duration);

// The summary, and markdown rows "| label: what | figure |".
void print_soak(const SoakResult& r, const std::string& transport);
void print_soak_rows(const std::string& label, const SoakResult& r, const std::string& transport);
// One line a sample: seconds, VmRSS KiB, RssAnon KiB, CPU seconds.
bool write_soak_samples(const SoakResult& r, const std::string& path);

}  // namespace relaybench
