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
    case Mode::fairness:
    case Mode::ping_flood: return "";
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

std::vector<double> all_delays(const ProbeDelays& d) {
  std::vector<double> all = d.during_ms;
  all.insert(all.end(), d.after_ms.begin(), d.after_ms.end());
  std::ranges::sort(all);
  return all;
}

std::string delay_text(const ProbeDelays& d) {
  const auto all = all_delays(d);
  if (all.empty()) return "none arrived";
  return fmt::format("p50 {:.2f} ms, max {:.2f} ms", percentile(all, 50), all.back());
}

std::string probe_counts(const ProbeDelays& d) {
  const std::size_t arrived = d.during_ms.size() + d.after_ms.size();
  return fmt::format("{} of {} arrived during the flood, {} only after it stopped, {} lost", d.during_ms.size(), d.sent,
                     d.after_ms.size(), d.sent - arrived);
}

void print_fairness(const FairnessResult& r, std::size_t size, const RunOutcome& o) {
  fmt::print("relaybench fairness: {} probes each way, one every {} ms, against a flood of {}-byte datagrams the "
             "other way\n",
             r.to_bridge.sent, r.probe_every.count(), size);
  const auto line = [](const char* way, const char* flood, const ProbeDelays& d, const char* flood_end) {
    fmt::print("  {}  {} while {}\n", way, delay_text(d), flood);
    fmt::print("                 {}; the flood ran {:.2f} s: {} datagrams", probe_counts(d), d.flood_seconds,
               d.flood_sent);
    if (d.flood_arrived) fmt::print(", {} of them reached {}", *d.flood_arrived, flood_end);
    fmt::print("\n");
  };
  line("client→bridge", "the bridge floods the client", r.to_bridge, "the client");
  line("bridge→client", "the client floods the bridge", r.to_client, "the bridge");
  fmt::print("  wsshim cpu     {:.2f} s over both floods\n", o.cpu_seconds);
  fmt::print("  wsshim memory  peak {} (VmHWM)\n", mib(o.peak_rss_kib));
}

void print_ping_flood(const PingFloodResult& r, const RunOutcome& o) {
  fmt::print("relaybench ping-flood: {} pings of {} bytes from a bridge that reads nothing meanwhile\n", r.pings,
             r.ping_bytes);
  fmt::print("  pings          {} in {:.2f} s\n",
             r.all_read ? "all read by the shim" : "not all read: the shim stopped reading", r.seconds);
  fmt::print("  pongs back     {} ({}) once the bridge read again; the last answers the last ping: {}\n", r.pongs,
             mib(static_cast<long>(r.pong_bytes / 1024)), r.latest_pong ? "yes" : "no");
  fmt::print("  wsshim cpu     {:.2f} s\n", o.cpu_seconds);
  fmt::print("  wsshim memory  peak {} (VmHWM); rss {} before the pings, {} once it had read them\n",
             mib(o.peak_rss_kib), mib(r.rss_before_kib), mib(r.rss_after_kib));
}

}  // namespace

void print_summary(Mode mode, std::size_t size, std::size_t window, const RunOutcome& o) {
  if (o.fairness) return print_fairness(*o.fairness, size, o);
  if (o.ping_flood) return print_ping_flood(*o.ping_flood, o);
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
  if (o.fairness) {
    const auto row = [&](const char* what, const ProbeDelays& d) {
      const auto all = all_delays(d);
      fmt::print("| {}: {}: delay p50 / max | {:.2f} / {:.2f} ms |\n", label, what, percentile(all, 50),
                 all.empty() ? 0.0 : all.back());
      fmt::print("| {}: {}: arrived only after the flood stopped; lost | {}; {} of {} |\n", label, what,
                 d.after_ms.size(), d.sent - d.during_ms.size() - d.after_ms.size(), d.sent);
    };
    row("client→bridge probes while the bridge floods", o.fairness->to_bridge);
    row("bridge→client probes while the client floods", o.fairness->to_client);
    fmt::print("| {}: wsshim peak RSS (VmHWM) | {} |\n", label, mib(o.peak_rss_kib));
    return;
  }
  if (o.ping_flood) {
    const PingFloodResult& r = *o.ping_flood;
    fmt::print("| {}: wsshim peak RSS (VmHWM); RSS before → after {} unanswerable pings | {}; {} → {} |\n", label,
               r.pings, mib(o.peak_rss_kib), mib(r.rss_before_kib), mib(r.rss_after_kib));
    fmt::print("| {}: pongs back once read again; the last answers the last ping | {}; {} |\n", label, r.pongs,
               r.latest_pong ? "yes" : "no");
    return;
  }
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
