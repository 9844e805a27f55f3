#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace relaybench {

namespace {

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

std::string where_counted(Mode mode) {
  switch (mode) {
    case Mode::rtt: return "round trips/s";
    case Mode::flood: return "datagrams/s at the bridge";
    case Mode::flood_back: return "datagrams/s at the client";
    case Mode::echo: return "datagrams/s back at the client";
  }
  return "";
}

double per(double amount, std::size_t datagrams) { return datagrams == 0 ? 0 : amount / static_cast<double>(datagrams); }

std::string mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

struct Figures {
  double rate = 0;
  std::vector<double> rtt;  // sorted
  double cpu_per_100k = 0;
  long rss_at_1s = 0;
  long rss_at_end = 0;
  std::string syscalls;
  std::string allocs;
};

Figures figures_of(const RunOutcome& o) {
  Figures f;
  f.rate = o.phase.seconds > 0 ? static_cast<double>(o.phase.arrived) / o.phase.seconds : 0;
  f.rtt = o.phase.rtt_us;
  std::ranges::sort(f.rtt);
  f.cpu_per_100k = per(o.cpu_seconds, o.phase.relayed) * 100000;
  for (const auto& [t, kib] : o.rss_samples) {
    if (t >= 1.0 && f.rss_at_1s == 0) f.rss_at_1s = kib;
    f.rss_at_end = kib;
  }
  if (o.syscalls) {
    std::vector<std::pair<std::uint64_t, std::string>> by_count;
    for (const auto& [name, n] : o.syscalls->calls) by_count.emplace_back(n, name);
    std::ranges::sort(by_count, std::greater{});
    f.syscalls = fmt::format("{:.2f}", per(static_cast<double>(o.syscalls->total()), o.phase.relayed));
    std::string parts;
    for (const auto& [n, name] : by_count) {
      if (per(static_cast<double>(n), o.phase.relayed) < 0.005) continue;
      if (!parts.empty()) parts += ", ";
      parts += fmt::format("{} {:.2f}", name, per(static_cast<double>(n), o.phase.relayed));
      if (auto e = o.syscalls->errors.find(name); e != o.syscalls->errors.end() && e->second > 0)
        parts += fmt::format(" ({:.2f} failed)", per(static_cast<double>(e->second), o.phase.relayed));
    }
    f.syscalls += " (" + parts + ")";
  }
  if (o.allocs) f.allocs = fmt::format("{:.2f} ({} in all)", per(static_cast<double>(*o.allocs), o.phase.relayed), *o.allocs);
  return f;
}

}  // namespace

void print_summary(Mode mode, std::size_t size, std::size_t window, const RunOutcome& o) {
  const Figures f = figures_of(o);
  fmt::print("relaybench {}: {} datagrams of {} bytes", mode_name(mode), o.phase.sent, size);
  if (mode != Mode::rtt) fmt::print(", window {}", window);
  fmt::print("\n");
  fmt::print("  arrived        {} of {} ({} lost) in {:.2f} s: {:.0f} {}\n", o.phase.arrived, o.phase.sent,
             o.phase.sent - o.phase.arrived, o.phase.seconds, f.rate, where_counted(mode));
  if (!f.rtt.empty()) {
    fmt::print("  rtt            p50 {:.1f} µs, p90 {:.1f} µs, p99 {:.1f} µs, max {:.1f} µs\n", percentile(f.rtt, 50),
               percentile(f.rtt, 90), percentile(f.rtt, 99), f.rtt.back());
  }
  fmt::print("  wsshim cpu     {:.3f} s per 100k relayed datagrams ({} relayed, {:.2f} s)\n", f.cpu_per_100k,
             o.phase.relayed, o.cpu_seconds);
  fmt::print("  wsshim memory  peak {} (VmHWM); rss {} at 1 s, {} at the end\n", mib(o.peak_rss_kib),
             f.rss_at_1s ? mib(f.rss_at_1s) : "-", mib(f.rss_at_end));
  if (o.syscalls) fmt::print("  syscalls       {} per relayed datagram\n", f.syscalls);
  if (o.allocs) fmt::print("  allocations    {} per relayed datagram\n", f.allocs);
}

void print_rows(const std::string& label, Mode mode, const RunOutcome& o) {
  const Figures f = figures_of(o);
  fmt::print("| {}: rate | {:.0f} {} |\n", label, f.rate, where_counted(mode));
  if (!f.rtt.empty()) {
    fmt::print("| {}: rtt p50 / p90 / p99 / max | {:.0f} / {:.0f} / {:.0f} / {:.0f} µs |\n", label,
               percentile(f.rtt, 50), percentile(f.rtt, 90), percentile(f.rtt, 99), f.rtt.back());
  }
  fmt::print("| {}: lost | {} of {} |\n", label, o.phase.sent - o.phase.arrived, o.phase.sent);
  fmt::print("| {}: wsshim CPU per 100k relayed datagrams | {:.3f} s |\n", label, f.cpu_per_100k);
  fmt::print("| {}: wsshim peak RSS (VmHWM); RSS at 1 s → end | {}; {} → {} |\n", label, mib(o.peak_rss_kib),
             f.rss_at_1s ? mib(f.rss_at_1s) : "-", mib(f.rss_at_end));
  if (o.syscalls) fmt::print("| {}: system calls per relayed datagram | {} |\n", label, f.syscalls);
  if (o.allocs) fmt::print("| {}: heap allocations per relayed datagram | {} |\n", label, f.allocs);
}

}  // namespace relaybench
