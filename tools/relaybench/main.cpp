// relaybench: end-to-end load on wsshim. Plays the game client over UDP and
// a fast WebSocket bridge on loopback, starts wsshim between them, and
// reports rates, latencies and what the run cost wsshim.
//
//   relaybench rtt|flood|flood-back|echo|fairness|ping-flood [options]
//   relaybench callgrind [--of MODE] [--count N] [--few N]

#include "modes.hpp"
#include "probes.hpp"
#include "report.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace relaybench;

namespace {

struct Options {
  std::string mode_text;
  std::string of_text = "rtt";
  std::string wsshim;
  std::size_t count = 0;
  std::size_t warmup = 0;
  std::size_t few = 200;
  std::size_t size = 100;
  std::size_t window = 64;
  unsigned time_limit_s = 120;
  bool strace = false;
  bool count_allocs = false;
  bool keep_work = false;
  std::string row;
};

fs::path own_dir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

std::size_t default_count(Mode mode) {
  switch (mode) {
    case Mode::rtt: return 10000;
    case Mode::fairness: return 50;  // probes each way
    case Mode::ping_flood: return 1000000;
    default: return 200000;
  }
}

// The modes that relay numbered datagrams; the others measure something else.
bool counts_datagrams(Mode mode) { return mode != Mode::fairness && mode != Mode::ping_flood; }

std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// One wsshim from start to exit, with one mode's warm-up and measured phase.
std::expected<RunOutcome, std::string> run_once(const Options& opt, Mode mode, std::size_t count,
                                                std::size_t warmup, const std::vector<std::string>& wrapper,
                                                const std::string& work) {
  auto bridge = Bridge::listen();
  if (!bridge) return std::unexpected(bridge.error());
  auto ports = pick_free_ports();
  if (!ports) return std::unexpected(ports.error());

  std::optional<AllocCounter> allocs;
  ShimLaunch launch;
  launch.program = opt.wsshim;
  launch.wrapper = wrapper;
  launch.log_path = work + "/wsshim.log";
  launch.bridge_port = bridge->port();
  launch.ports = *ports;
  if (opt.count_allocs) {
    auto counter = AllocCounter::create(work, (own_dir() / "librelaybench_alloc_count.so").string());
    if (!counter) return std::unexpected(counter.error());
    allocs.emplace(std::move(*counter));
    launch.env = allocs->env();
  }
  // The relay's own lines stay off: they would cost the run what we measure.
  launch.env.push_back("TANDREL_LOG=warn");

  auto shim = ShimProcess::start(launch);
  if (!shim) return std::unexpected(shim.error());
  const bool slow = !wrapper.empty();
  auto fail = [&](const std::string& what) -> std::unexpected<std::string> {
    shim->wait_exit(std::chrono::milliseconds(0));
    return std::unexpected(what + "\nwsshim's log:\n" + tail_of(launch.log_path));
  };

  auto opened = bridge->open(std::chrono::seconds(slow ? 120 : 10), [&] { return shim->running(); });
  if (!opened) return fail(opened.error());
  auto client = UdpClient::connect_to(ports->listen_world);
  if (!client) return fail(client.error());

  Session session{std::move(*bridge), std::move(*client), *shim, *ports};
  session.size = opt.size;
  session.window = opt.window;
  session.stall = std::chrono::milliseconds(slow ? 10000 : 1000);
  session.deadline = Clock::now() + std::chrono::seconds(opt.time_limit_s);

  if (auto primed = prime(session); !primed) return fail(primed.error());
  RunOutcome out;
  out.relayed_total = 1;
  if (warmup > 0) {
    auto warm = run_phase(session, mode, warmup);
    if (!warm) return fail(warm.error());
    out.relayed_total += warm->relayed;
  }

  std::optional<StraceProbe> strace;
  if (opt.strace) {
    auto attached = StraceProbe::attach(shim->pid(), work);
    if (!attached) return fail(attached.error());
    strace.emplace(std::move(*attached));
  }
  const double cpu_before = shim->cpu_seconds();
  const std::uint64_t allocs_before = allocs ? allocs->count() : 0;
  session.sampling = true;
  session.sampling_since = Clock::now();
  session.next_sample = session.sampling_since;

  if (mode == Mode::fairness) {
    auto fair = run_fairness(session, count);
    if (!fair) return fail(fair.error());
    out.fairness = std::move(*fair);
  } else if (mode == Mode::ping_flood) {
    auto pinged = run_ping_flood(session, count);
    if (!pinged) return fail(pinged.error());
    out.ping_flood = std::move(*pinged);
  } else {
    auto measured = run_phase(session, mode, count);
    if (!measured) return fail(measured.error());
    out.relayed_total += measured->relayed;
    out.phase = std::move(*measured);
  }

  session.sampling = false;
  if (allocs) out.allocs = allocs->count() - allocs_before;
  out.cpu_seconds = shim->cpu_seconds() - cpu_before;
  if (strace) {
    auto counts = strace->detach();
    if (!counts) return fail(counts.error());
    out.syscalls = std::move(*counts);
  }
  out.peak_rss_kib = shim->peak_rss_kib();
  out.rss_samples = std::move(session.rss_samples);

  out.exit_status = close_bridge(session, std::chrono::seconds(slow ? 120 : 10));
  if (out.exit_status != 0) return std::unexpected(fmt::format(
      "wsshim ended with status {} after the bridge closed\nwsshim's log:\n{}", out.exit_status, tail_of(launch.log_path)));
  return out;
}

// Instructions of the whole wsshim run from callgrind's output file.
std::expected<double, std::string> callgrind_total(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::optional<double> summary;
  while (std::getline(in, line)) {
    if (line.rfind("totals:", 0) == 0) return std::stod(line.substr(7));
    if (line.rfind("summary:", 0) == 0) summary = std::stod(line.substr(8));
  }
  if (summary) return *summary;
  return std::unexpected("no totals in " + path);
}

int run_callgrind(const Options& opt, Mode mode, const std::string& work) {
  const std::size_t many = opt.few + opt.count;
  double totals[2] = {0, 0};
  std::size_t relayed[2] = {0, 0};
  const std::size_t counts[2] = {opt.few, many};
  for (int i = 0; i < 2; ++i) {
    const std::string out_file = fmt::format("{}/callgrind.{}.out", work, i);
    const std::vector<std::string> wrapper = {"valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out_file};
    auto run = run_once(opt, mode, counts[i], 0, wrapper, work);
    if (!run) {
      fmt::print(stderr, "relaybench: callgrind run of {} datagrams: {}\n", counts[i], run.error());
      return 1;
    }
    auto total = callgrind_total(out_file);
    if (!total) {
      fmt::print(stderr, "relaybench: {}\n", total.error());
      return 1;
    }
    totals[i] = *total;
    relayed[i] = run->relayed_total;
  }
  const double per = (totals[1] - totals[0]) / static_cast<double>(relayed[1] - relayed[0]);
  fmt::print("callgrind {}: {:.0f} instructions per relayed datagram ({} vs {} relayed; {:.0f} vs {:.0f} instructions)\n",
             mode_name(mode), per, relayed[1], relayed[0], totals[1], totals[0]);
  if (!opt.row.empty())
    fmt::print("| {}: instructions per relayed datagram (callgrind) | {:.0f} |\n", opt.row, per);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"End-to-end load on wsshim: plays the game client and a fast bridge on loopback", "relaybench"};
  Options opt;
  app.add_option("mode", opt.mode_text,
                 "rtt, flood, flood-back, echo; fairness (probe delay each way while the other way floods); "
                 "ping-flood (the shim's memory while its pongs cannot be written); or callgrind")
      ->required();
  app.add_option("--wsshim", opt.wsshim, "The wsshim to run (default: the one next to relaybench)");
  app.add_option("--count", opt.count,
                 "Datagrams in the measured phase (callgrind: the extra ones; fairness: probes each way, default "
                 "50; ping-flood: pings, default 1000000)");
  app.add_option("--warmup", opt.warmup, "Datagrams before the measured phase (default: a tenth of --count)");
  app.add_option("--size", opt.size, "Datagram bytes (fairness: default 1000; ping-flood: ping bytes, at most 125)")
      ->capture_default_str()
      ->check(CLI::Range(8, 4096));
  app.add_option("--window", opt.window, "Datagrams in flight (flood, flood-back, echo)")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_option("--time-limit", opt.time_limit_s, "Seconds a run may take")->capture_default_str();
  app.add_flag("--strace", opt.strace, "Count wsshim's system calls in the measured phase (strace -c -f)");
  app.add_flag("--count-allocs", opt.count_allocs, "Count wsshim's heap allocations in the measured phase");
  app.add_option("--row", opt.row, "Also print the figures as markdown table rows with this label");
  app.add_flag("--keep-work", opt.keep_work, "Keep the work directory (wsshim's log, callgrind's files)");
  app.add_option("--of", opt.of_text, "callgrind: the mode to measure")->capture_default_str();
  app.add_option("--few", opt.few, "callgrind: datagrams of the baseline run")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (opt.wsshim.empty()) opt.wsshim = (own_dir() / "wsshim").string();

  const bool callgrind = opt.mode_text == "callgrind";
  auto mode = parse_mode(callgrind ? opt.of_text : opt.mode_text);
  if (!mode) {
    fmt::print(stderr, "relaybench: {}\n", mode.error());
    return 2;
  }
  if (callgrind && !counts_datagrams(*mode)) {
    fmt::print(stderr, "relaybench: callgrind measures rtt, flood, flood-back or echo\n");
    return 2;
  }
  if (*mode == Mode::fairness && !app.count("--size")) opt.size = 1000;

  char dir_template[] = "/tmp/relaybench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    fmt::print(stderr, "relaybench: cannot make a work directory\n");
    return 1;
  }
  const std::string work = dir_template;
  struct Cleanup {
    std::string dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (keep) {
        fmt::print(stderr, "relaybench: work directory kept: {}\n", dir);
      } else {
        fs::remove_all(dir, ec);
      }
    }
  } cleanup{work, opt.keep_work};

  if (callgrind) {
    if (opt.count == 0) opt.count = 2000;
    return run_callgrind(opt, *mode, work);
  }

  if (opt.count == 0) opt.count = default_count(*mode);
  const std::size_t warmup = !counts_datagrams(*mode) ? 0 : app.count("--warmup") ? opt.warmup : opt.count / 10;
  auto outcome = run_once(opt, *mode, opt.count, warmup, {}, work);
  if (!outcome) {
    fmt::print(stderr, "relaybench: {}\n", outcome.error());
    return 1;
  }
  print_summary(*mode, opt.size, opt.window, *outcome);
  if (!opt.row.empty()) print_rows(opt.row, *mode, *outcome);
  return 0;
}
