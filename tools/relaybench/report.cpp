#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace relaybench {

namespace {

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Adding 0.5 before the cast rounds to the nearest index. With 10 values, p 99 gives 0.99 × 9 +
  // 0.5 = 9.41, so index 9, the largest; p 50 gives 5.0, so index 5, the upper of the two middle
  // values.
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  // The clamp matters only for a p above 100; at 100 the rank is already the last index.
  return sorted[std::min(rank, sorted.size() - 1)];
}

// The unit that follows a rate, which also says at which end arrivals were counted. There is no
// default case, so a compiler that checks switches can point at a newly added Mode; the return
// after the switch covers values outside the enumerators.
std::string where_counted(Mode mode) {
  switch (mode) {
    case Mode::rtt: return "round trips/s";
    case Mode::flood: return "datagrams/s at the bridge";
    case Mode::flood_back: return "datagrams/s at the client";
    case Mode::echo: return "datagrams/s back at the client";
    case Mode::fairness:
    case Mode::ping_flood:
    case Mode::big_message:
    case Mode::endless_message:
    case Mode::key_update_flood:
    case Mode::soak: return "";
  }
  return "";
}

// A phase that relayed nothing gives 0 here instead of a division by zero, so the figures built on
// it print as 0 and not as inf or nan.
double per(double amount, std::size_t datagrams) { return datagrams == 0 ? 0 : amount / static_cast<double>(datagrams); }

// Takes KiB, as /proc reports them: 1536 becomes "1.5 MiB". Callers that hold bytes divide by 1024
// first.
std::string mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

// The common figures of one run, ready to print. syscalls and allocs are finished text and stay
// empty when the run did not count them, so printers test the optional in the outcome before using
// them.
struct Figures {
  double rate = 0;
  std::vector<double> rtt;  // sorted
  double cpu_per_100k = 0;
  // Zero also means that no sample was taken at or after 1 s; the printers then show "-".
  long rss_at_1s = 0;
  long rss_at_end = 0;
  std::string syscalls;
  std::string allocs;
};

// The rate is based on the datagrams that arrived, but CPU, system calls and allocations are
// divided by the datagrams relayed, so the two kinds of figure can have different denominators.
Figures figures_of(const RunOutcome& o) {
  Figures f;
  f.rate = o.phase.seconds > 0 ? static_cast<double>(o.phase.arrived) / o.phase.seconds : 0;
  // Sorts a copy, which leaves the outcome in its own order. percentile() and the printers' use of
  // back() as the maximum both depend on this sort.
  f.rtt = o.phase.rtt_us;
  std::ranges::sort(f.rtt);
  // For example, 2 s of CPU for 400000 relayed datagrams is 0.5 s per 100k.
  f.cpu_per_100k = per(o.cpu_seconds, o.phase.relayed) * 100000;
  // Expects the samples in time order. With samples at 0.5, 1.2 and 2.2 s, the one at 1.2 s
  // becomes the 1 s figure and the one at 2.2 s the end figure.
  for (const auto& [t, kib] : o.rss_samples) {
    if (t >= 1.0 && f.rss_at_1s == 0) f.rss_at_1s = kib;
    f.rss_at_end = kib;
  }
  if (o.syscalls) {
    // The count goes first in the pair so that the descending sort puts the most frequent call
    // first; equal counts fall back to the name, in reverse order.
    std::vector<std::pair<std::uint64_t, std::string>> by_count;
    for (const auto& [name, n] : o.syscalls->calls) by_count.emplace_back(n, name);
    std::ranges::sort(by_count, std::greater{});
    f.syscalls = fmt::format("{:.2f}", per(static_cast<double>(o.syscalls->total()), o.phase.relayed));
    std::string parts;
    for (const auto& [n, name] : by_count) {
      // Leaves out calls that would print as 0.00: 400 calls over 100000 datagrams is 0.004. They
      // still count in the total in front, so the parts can add up to less than it.
      if (per(static_cast<double>(n), o.phase.relayed) < 0.005) continue;
      if (!parts.empty()) parts += ", ";
      parts += fmt::format("{} {:.2f}", name, per(static_cast<double>(n), o.phase.relayed));
      if (auto e = o.syscalls->errors.find(name); e != o.syscalls->errors.end() && e->second > 0)
        parts += fmt::format(" ({:.2f} failed)", per(static_cast<double>(e->second), o.phase.relayed));
    }
    f.syscalls += " (" + parts + ")";
  }
  // The raw count stands beside the quotient, so a few allocations in a long run remain visible
  // when the quotient rounds to 0.00.
  if (o.allocs) f.allocs = fmt::format("{:.2f} ({} in all)", per(static_cast<double>(*o.allocs), o.phase.relayed), *o.allocs);
  return f;
}

// Joins the probes that arrived during the flood with those that came after it, so that probes
// held up until the flood ended weigh in the delays too. Sorted again, since the joined list is in
// neither order.
std::vector<double> all_delays(const ProbeDelays& d) {
  std::vector<double> all = d.during_ms;
  all.insert(all.end(), d.after_ms.begin(), d.after_ms.end());
  std::ranges::sort(all);
  return all;
}

std::string delay_text(const ProbeDelays& d) {
  const auto all = all_delays(d);
  // Needed before back(), which must not be called on an empty vector. Lost probes have no delay
  // and so do not show in these figures; probe_counts reports them.
  if (all.empty()) return "none arrived";
  return fmt::format("p50 {:.2f} ms, max {:.2f} ms", percentile(all, 50), all.back());
}

// Splits the probes sent into three groups: of 100 sent, 90 during the flood and 7 after it leave
// 3 lost. The subtraction is unsigned, so a probe must be counted at most once among the arrivals.
std::string probe_counts(const ProbeDelays& d, std::string_view flood = "flood") {
  const std::size_t arrived = d.during_ms.size() + d.after_ms.size();
  return fmt::format("{} of {} arrived during the {}, {} only after it stopped, {} lost", d.during_ms.size(), d.sent,
                     flood, d.after_ms.size(), d.sent - arrived);
}

void print_fairness(const FairnessResult& r, std::size_t size, const RunOutcome& o) {
  fmt::print("relaybench fairness: {} probes each way, one every {} ms, against a flood of {}-byte datagrams the "
             "other way\n",
             r.to_bridge.sent, r.probe_every.count(), size);
  // One block for each direction. flood_end names the receiver of the flood, not of the probes,
  // and is used only when the arrivals of the flood were counted.
  const auto line = [](const char* way, const char* flood, const ProbeDelays& d, const char* flood_end) {
    fmt::print("  {}  {} while {}\n", way, delay_text(d), flood);
    fmt::print("                 {}; the flood ran {:.2f} s: {} datagrams", probe_counts(d), d.flood_seconds,
               d.flood_sent);
    if (d.flood_arrived) fmt::print(", {} of them reached {}", *d.flood_arrived, flood_end);
    fmt::print("\n");
  };
  // Probes and flood run in opposite directions: what is measured is how much traffic one way
  // delays the other.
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
  // pong_bytes is cut down to whole KiB before mib(), so less than 1 KiB of pongs shows as 0.0
  // MiB.
  fmt::print("  pongs back     {} ({}) once the bridge read again; the last answers the last ping: {}\n", r.pongs,
             mib(static_cast<long>(r.pong_bytes / 1024)), r.latest_pong ? "yes" : "no");
  fmt::print("  wsshim cpu     {:.2f} s\n", o.cpu_seconds);
  fmt::print("  wsshim memory  peak {} (VmHWM); rss {} before the pings, {} once it had read them\n",
             mib(o.peak_rss_kib), mib(r.rss_before_kib), mib(r.rss_after_kib));
}

void print_big_message(const BigMessageResult& r, const RunOutcome& o) {
  fmt::print("relaybench big-message: one binary message of {} in {} fragments of {} from the bridge\n",
             mib(static_cast<long>(r.message_bytes / 1024)), r.fragments, mib(static_cast<long>(r.fragment_bytes / 1024)));
  fmt::print("  read           all of it by the shim (its pong came) in {:.2f} s\n", r.seconds);
  fmt::print("  ended          status {}: {}\n", r.exit_status, r.refusal);
  fmt::print("  wsshim cpu     {:.2f} s\n", o.cpu_seconds);
  // Both values are high-water marks, which never fall while the process runs, so their difference
  // is how far reading the message raised the peak.
  fmt::print("  wsshim memory  peak {} (VmHWM) before the message, {} once it had read it\n", mib(r.peak_before_kib),
             mib(r.peak_after_kib));
}

// The result brings its own words for what is streamed and for the unit it is counted in, so one
// layout serves any run that fills endless_message.
void print_endless_message(const EndlessMessageResult& r, const RunOutcome& o) {
  const ProbeDelays& d = r.to_bridge;
  fmt::print("relaybench: {} probes client→bridge, one every {} ms, while the bridge streams {}\n", d.sent,
             r.probe_every.count(), r.stream);
  fmt::print("  client→bridge  {}\n", delay_text(d));
  fmt::print("                 {}; the stream ran {:.2f} s: {} {}\n", probe_counts(d, "stream"), d.flood_seconds,
             d.flood_sent, r.unit);
  fmt::print("  wsshim cpu     {:.2f} s\n", o.cpu_seconds);
  fmt::print("  wsshim memory  peak {} (VmHWM)\n", mib(o.peak_rss_kib));
}

}  // namespace

// The mode results are tested in turn and the first one set decides the layout; mode, size and
// window then matter only as far as that layout uses them. Everything below the tests is for runs
// that carry just the phase figures.
void print_summary(Mode mode, std::size_t size, std::size_t window, const RunOutcome& o) {
  if (o.fairness) return print_fairness(*o.fairness, size, o);
  if (o.ping_flood) return print_ping_flood(*o.ping_flood, o);
  if (o.big_message) return print_big_message(*o.big_message, o);
  if (o.endless_message) return print_endless_message(*o.endless_message, o);
  if (o.soak) return print_soak(*o.soak, o.transport);
  const Figures f = figures_of(o);
  fmt::print("relaybench {}: {} datagrams of {} bytes", mode_name(mode), o.phase.sent, size);
  if (mode != Mode::rtt) fmt::print(", window {}", window);
  fmt::print("\n");
  // Lost is sent minus arrived in unsigned arithmetic, so arrived must never exceed sent.
  fmt::print("  arrived        {} of {} ({} lost) in {:.2f} s: {:.0f} {}\n", o.phase.arrived, o.phase.sent,
             o.phase.sent - o.phase.arrived, o.phase.seconds, f.rate, where_counted(mode));
  // Runs without round trip samples skip the line; the test also protects back().
  if (!f.rtt.empty()) {
    fmt::print("  rtt            p50 {:.1f} µs, p90 {:.1f} µs, p99 {:.1f} µs, max {:.1f} µs\n", percentile(f.rtt, 50),
               percentile(f.rtt, 90), percentile(f.rtt, 99), f.rtt.back());
  }
  fmt::print("  wsshim cpu     {:.3f} s per 100k relayed datagrams ({} relayed, {:.2f} s)\n", f.cpu_per_100k,
             o.phase.relayed, o.cpu_seconds);
  fmt::print("  wsshim memory  peak {} (VmHWM); rss {} at 1 s, {} at the end\n", mib(o.peak_rss_kib),
             f.rss_at_1s ? mib(f.rss_at_1s) : "-", mib(f.rss_at_end));
  if (o.transport != "ws://" && !o.transport.empty())
    fmt::print("  transport      {}, opened in {:.2f} ms\n", o.transport, o.open_ms);
  fmt::print("  opening        {:.2f} ms from wsshim's start to the hello answered, {}\n", o.dial_ms,
             o.proxied ? "through relaybench's CONNECT tunnel" : "direct");
  if (o.syscalls) fmt::print("  syscalls       {} per relayed datagram\n", f.syscalls);
  if (o.allocs) fmt::print("  allocations    {} per relayed datagram\n", f.allocs);
}

// Follows the same choice of layout as print_summary. The label starts every row, so rows of
// several runs can stand in one table and still be told apart.
void print_rows(const std::string& label, Mode mode, const RunOutcome& o) {
  if (o.soak) return print_soak_rows(label, *o.soak, o.transport);
  if (o.fairness) {
    // Unlike delay_text, a direction where nothing arrived shows 0.00 / 0.00 ms here; the row on
    // lost probes below tells that case from a really short delay.
    const auto row = [&](const char* what, const ProbeDelays& d) {
      const auto all = all_delays(d);
      fmt::print("| {}: {}: delay p50 / max | {:.2f} / {:.2f} ms |\n", label, what, percentile(all, 50),
                 all.empty() ? 0.0 : all.back());
      // With 100 sent, 90 during the flood and 7 after it, the figure reads "7; 3 of 100".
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
  if (o.big_message) {
    const BigMessageResult& r = *o.big_message;
    fmt::print("| {}: wsshim peak RSS (VmHWM) before → after a {} binary message in {} fragments | {} → {} |\n", label,
               mib(static_cast<long>(r.message_bytes / 1024)), mib(static_cast<long>(r.fragment_bytes / 1024)),
               mib(r.peak_before_kib), mib(r.peak_after_kib));
    fmt::print("| {}: refused with | status {}, {} |\n", label, r.exit_status, r.refusal);
    return;
  }
  if (o.endless_message) {
    const ProbeDelays& d = o.endless_message->to_bridge;
    // The same two rows as in the fairness mode, for one direction only, since the bridge is the
    // side that streams.
    const auto all = all_delays(d);
    const std::string what = fmt::format("client→bridge probes while the bridge streams {}", o.endless_message->stream);
    fmt::print("| {}: {}: delay p50 / max | {:.2f} / {:.2f} ms |\n", label, what, percentile(all, 50),
               all.empty() ? 0.0 : all.back());
    fmt::print("| {}: {}: arrived only after the stream stopped; lost | {}; {} of {} |\n", label, what,
               d.after_ms.size(), d.sent - d.during_ms.size() - d.after_ms.size(), d.sent);
    fmt::print("| {}: wsshim peak RSS (VmHWM) | {} |\n", label, mib(o.peak_rss_kib));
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

#if RELAYBENCH_TLS
namespace {

// Takes its argument by value, so sorting does not disturb the caller's list. An even count
// averages the middle two: 2, 4, 8, 10 has mid 2 and gives (4 + 8) / 2 = 6.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One transport's figures for one mode. Most are medians over the runs, but the peak memory is a
// maximum, and sent and lost are sums.
struct SideFigures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  double cpu_per_100k = 0;
  double bench_cpu_per_100k = 0;  // relaybench's own
  double open_ms = 0;
  long peak_rss_kib = 0;  // the highest of the runs
  std::size_t sent = 0;
  std::size_t lost = 0;
};

// Each figure's median over the runs of one side.
SideFigures side_figures(const std::vector<RunOutcome>& runs) {
  std::vector<double> rate, p50, p99, cpu, bench_cpu, open;
  SideFigures s;
  for (const RunOutcome& o : runs) {
    const Figures f = figures_of(o);
    rate.push_back(f.rate);
    // Percentiles are taken within each run and the median over the runs, so one disturbed run
    // cannot fill the tail of the others. A run without round trip samples adds 0.
    p50.push_back(percentile(f.rtt, 50));
    p99.push_back(percentile(f.rtt, 99));
    cpu.push_back(f.cpu_per_100k);
    bench_cpu.push_back(per(o.bench_cpu_seconds, o.phase.relayed) * 100000);
    open.push_back(o.open_ms);
    s.peak_rss_kib = std::max(s.peak_rss_kib, o.peak_rss_kib);
    s.sent += o.phase.sent;
    s.lost += o.phase.sent - o.phase.arrived;
  }
  s.rate = median(rate);
  s.p50 = median(p50);
  s.p99 = median(p99);
  s.cpu_per_100k = median(cpu);
  s.bench_cpu_per_100k = median(bench_cpu);
  s.open_ms = median(open);
  return s;
}

// For example, 150 over wss and 100 over ws gives "1.50×". A ws figure of 0 gives "-", which
// avoids the division.
std::string ratio(double wss, double ws) { return ws > 0 ? fmt::format("{:.2f}×", wss / ws) : "-"; }

}  // namespace

// Prints the readable text while it goes through the modes and collects the markdown rows, which
// follow in one unbroken table at the end. Figures are given as wss / ws throughout.
void print_tls_comparison(const std::string& label, const std::vector<TransportRuns>& runs) {
  // The front() calls below need at least one mode with at least one wss run. The number of rounds
  // and the transport's name are read from that first entry and stand for all modes.
  if (runs.empty() || runs.front().wss.empty()) return;
  const std::size_t rounds = runs.front().wss.size();
  const std::string transport = runs.front().wss.front().transport;
  fmt::print("relaybench tls: each mode over ws:// and over {}, {} run{} of each taken in turn; medians\n", transport,
             rounds, rounds == 1 ? "" : "s");

  // One median per mode goes into these lists; their own median becomes the opening time shown.
  std::vector<double> open_ws, open_wss;
  long rss_ws = 0, rss_wss = 0;
  std::size_t lost_ws = 0, lost_wss = 0, sent = 0;
  std::optional<double> rtt_p50_ratio;
  double lowest_rate_ratio = 0;
  std::string lowest_rate_mode;
  std::vector<std::string> rows;
  const auto row = [&](const std::string& what, const std::string& figure) {
    rows.push_back(fmt::format("| {}: {} | {} |", label, what, figure));
  };
  row("transport", transport);

  for (const TransportRuns& r : runs) {
    const SideFigures ws = side_figures(r.ws);
    const SideFigures wss = side_figures(r.wss);
    open_ws.push_back(ws.open_ms);
    open_wss.push_back(wss.open_ms);
    rss_ws = std::max(rss_ws, ws.peak_rss_kib);
    rss_wss = std::max(rss_wss, wss.peak_rss_kib);
    lost_ws += ws.lost;
    lost_wss += wss.lost;
    // Adds both sides together. The texts below print sent / 2 as the number sent over each, which
    // holds because the two sides are expected to send equally many: 50000 and 50000 give 100000,
    // shown as 50000.
    sent += ws.sent + wss.sent;
    const std::string name(mode_name(r.mode));
    fmt::print("  {:<11} {:.0f} / {:.0f} {} ({}); per 100k relayed: wsshim cpu {:.3f} / {:.3f} s ({}), "
               "relaybench's {:.3f} / {:.3f} s\n",
               name, wss.rate, ws.rate, where_counted(r.mode), ratio(wss.rate, ws.rate), wss.cpu_per_100k,
               ws.cpu_per_100k, ratio(wss.cpu_per_100k, ws.cpu_per_100k), wss.bench_cpu_per_100k,
               ws.bench_cpu_per_100k);
    // rtt is compared by its latency and every other mode by its rate, in line with the two aims
    // judged at the end.
    if (r.mode == Mode::rtt) {
      fmt::print("  {:<11} p50 {:.1f} / {:.1f} µs ({}), p99 {:.1f} / {:.1f} µs ({})\n", "", wss.p50, ws.p50,
                 ratio(wss.p50, ws.p50), wss.p99, ws.p99, ratio(wss.p99, ws.p99));
      row("rtt p50 wss / ws", fmt::format("{:.0f} / {:.0f} µs ({})", wss.p50, ws.p50, ratio(wss.p50, ws.p50)));
      row("rtt p99 wss / ws", fmt::format("{:.0f} / {:.0f} µs ({})", wss.p99, ws.p99, ratio(wss.p99, ws.p99)));
      // Left unset when ws has no usable p50, so the verdict leaves that aim out.
      if (ws.p50 > 0) rtt_p50_ratio = wss.p50 / ws.p50;
    } else {
      row(name + " rate wss / ws",
          fmt::format("{:.0f} / {:.0f} {} ({})", wss.rate, ws.rate, where_counted(r.mode), ratio(wss.rate, ws.rate)));
      const double q = ws.rate > 0 ? wss.rate / ws.rate : 0;
      // An empty name means no mode has been compared yet, so the first ratio is taken whatever it
      // is. After 0.82, 0.71 and 0.90 the verdict names the mode with 0.71.
      if (lowest_rate_mode.empty() || q < lowest_rate_ratio) {
        lowest_rate_ratio = q;
        lowest_rate_mode = name;
      }
    }
  }
  // Separate passes keep the rows of one kind together: rates and round trips first, then wsshim's
  // CPU, then relaybench's own. side_figures gives the same result each time, as the runs do not
  // change.
  for (const TransportRuns& r : runs) {
    const SideFigures ws = side_figures(r.ws);
    const SideFigures wss = side_figures(r.wss);
    row(fmt::format("{}: wsshim CPU per 100k relayed datagrams, wss / ws", mode_name(r.mode)),
        fmt::format("{:.3f} / {:.3f} s ({})", wss.cpu_per_100k, ws.cpu_per_100k, ratio(wss.cpu_per_100k, ws.cpu_per_100k)));
  }
  for (const TransportRuns& r : runs) {
    const SideFigures ws = side_figures(r.ws);
    const SideFigures wss = side_figures(r.wss);
    row(fmt::format("{}: relaybench's own CPU (client and bridge) per 100k relayed datagrams, wss / ws", mode_name(r.mode)),
        fmt::format("{:.3f} / {:.3f} s", wss.bench_cpu_per_100k, ws.bench_cpu_per_100k));
  }
  const double opened_ws = median(open_ws);
  const double opened_wss = median(open_wss);
  fmt::print("  opened      {:.2f} / {:.2f} ms from accept to the hello answered; lost {} / {} of {} sent over each\n",
             opened_wss, opened_ws, lost_wss, lost_ws, sent / 2);
  row("connection opened (accept to hello answered), wss / ws", fmt::format("{:.2f} / {:.2f} ms", opened_wss, opened_ws));
  fmt::print("  memory      peak {} / {} (VmHWM)\n", mib(rss_wss), mib(rss_ws));
  row("wsshim peak RSS (VmHWM), wss / ws", fmt::format("{} / {}", mib(rss_wss), mib(rss_ws)));
  row("lost, wss / ws", fmt::format("{} / {} of {} datagrams sent over each", lost_wss, lost_ws, sent / 2));

  std::string verdict;
  if (rtt_p50_ratio) {
    // The aim is tested on the unrounded ratio but shown with two decimals, so 1.204 reads as
    // 1.20× and is still missed.
    verdict += fmt::format("rtt p50 {:.2f}× ({} ≤ 1.2×)", *rtt_p50_ratio, *rtt_p50_ratio <= 1.2 ? "met" : "missed");
  }
  if (!lowest_rate_mode.empty()) {
    if (!verdict.empty()) verdict += "; ";
    // Rounding shows here too: 0.596 prints as 0.60× and counts as missed. Only the lowest rate
    // needs testing, for if it reaches 0.6 the others do as well.
    verdict += fmt::format("lowest rate {:.2f}×, {} ({} ≥ 0.6×)", lowest_rate_ratio, lowest_rate_mode,
                           lowest_rate_ratio >= 0.6 ? "met" : "missed");
  }
  if (!verdict.empty()) {
    fmt::print("  aims        {}\n", verdict);
    row("aims", verdict);
  }
  for (const std::string& line : rows) fmt::print("{}\n", line);
}
#endif

}  // namespace relaybench
