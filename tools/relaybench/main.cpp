// relaybench: end-to-end load on wsshim. Plays the game client over UDP and
// a fast WebSocket bridge on loopback, starts wsshim between them, and
// reports rates, latencies and what the run cost wsshim.
//
//   relaybench rtt|flood|flood-back|echo|fairness|ping-flood|big-message|endless-message|key-update-flood [options]
//   relaybench callgrind [--of MODE] [--count N] [--few N]
//   relaybench soak [--duration SECONDS] [--samples FILE] [--tls]
// and in a WSSHIM_TLS build, where --tls makes the bridge serve wss://:
//   relaybench tls [--of MODES] [--count N] [--rtt-count N] [--rounds N]
// RELAYBENCH_PROXY=connect runs wsshim through a CONNECT tunnel that the
// bench plays itself; every run reports its opening time, direct or not.

#include "modes.hpp"
#include "probes.hpp"
#include "report.hpp"
#include "tunnel.hpp"

#if RELAYBENCH_TLS
#include "tls.hpp"

#include <csignal>
#endif

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace relaybench;

namespace {

// What the command line asks for. main fills it through CLI11, then settles what was left open: an
// empty wsshim path, a zero count, and the size and time limit of modes that want their own. The
// run functions take it as const, so all such changes have to come before they are called.
struct Options {
  std::string mode_text;
  std::string of_text = "rtt";
  std::string wsshim;
  // Zero stands for "not given": main puts in 2000 for callgrind, 200000 for tls and
  // default_count() for the rest, so an explicit --count 0 gets the default too.
  std::size_t count = 0;
  // Read only for a plain run, and only when --warmup was given. callgrind runs without a warm-up,
  // and tls uses a tenth of each run's count.
  std::size_t warmup = 0;
  // Size of callgrind's smaller run; the larger one relays this many plus count.
  std::size_t few = 200;
  std::size_t size = 100;
  std::size_t window = 64;
  unsigned time_limit_s = 120;
  bool strace = false;
  bool count_allocs = false;
  bool keep_work = false;
  std::string row;
  bool tls = false;
  std::size_t rtt_count = 10000;
  unsigned rounds = 3;
  unsigned duration_s = 600;
  std::string samples_path;
};

// What the bridge speaks: plain WebSocket, or TLS with this context and the
// CA file that wsshim is to trust.
struct Transport {
  ssl_ctx_st* tls = nullptr;
  std::string ca_path;
};

// Follows the running binary's link, so that wsshim and the allocation counter's library are found
// beside it from any working directory. When the link cannot be read, the current directory is
// used.
fs::path own_dir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

// The unit changes with the mode (round trips, probes, pings, fragments), hence the wide spread.
// Soak falls to the default branch, but its number goes unused, since run_soak is given a
// duration.
std::size_t default_count(Mode mode) {
  switch (mode) {
    case Mode::rtt: return 10000;
    case Mode::fairness: return 50;  // probes each way
    case Mode::ping_flood: return 1000000;
    case Mode::big_message: return 15;      // fragments of 4 MiB
    case Mode::endless_message: return 50;  // probes
    case Mode::key_update_flood: return 50;  // probes
    default: return 200000;
  }
}

// The modes that relay numbered datagrams; the others measure something else.
bool counts_datagrams(Mode mode) {
  // This names the exceptions, so a new mode counts as a relaying one until it is added here. The
  // answer decides whether a mode gets a warm-up and whether callgrind and tls accept it.
  return mode != Mode::fairness && mode != Mode::ping_flood && mode != Mode::big_message &&
         mode != Mode::endless_message && mode != Mode::key_update_flood && mode != Mode::soak;
}

// The line of `text` that holds `needle`, without its indentation; empty when none does.
std::string line_with(const std::string& text, std::string_view needle) {
  // Only the first occurrence counts, even if later lines hold the needle as well.
  const auto at = text.find(needle);
  if (at == std::string::npos) return {};
  const auto from = text.rfind('\n', at);
  const auto to = text.find('\n', at);
  // With "a\n  b x\nc" and needle "x", from is 1 and to is 7, so five characters from index 2 are
  // taken: "  b x", then "b x" once the indentation goes. On the first line from is npos, and the
  // unsigned to - from - 1 wraps round to exactly to, which is the length wanted.
  std::string line = text.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? to : to - from - 1);
  line.erase(0, line.find_first_not_of(" \t"));
  return line;
}

// User plus system CPU time of this process so far.
double own_cpu_seconds() {
  // RUSAGE_SELF covers all threads of the bench but not wsshim, which is a process of its own.
  // run_once subtracts two readings to get the cost of the measured phase.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// At most the last 4000 bytes, so the first line may be cut. A file that cannot be opened gives an
// empty string. run_once also looks for the big-message refusal in this tail, so that line has to
// be near the end of the log.
std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// One wsshim from start to exit, with one mode's warm-up and measured phase.
std::expected<RunOutcome, std::string> run_once(const Options& opt, Mode mode, std::size_t count,
                                                std::size_t warmup, const std::vector<std::string>& wrapper,
                                                const std::string& work, const Transport& transport) {
  // The bridge listens before wsshim is started, because its port goes into the launch settings
  // and the shim has to find someone there when it dials.
  auto bridge = Bridge::listen(transport.tls);
  if (!bridge) return std::unexpected(bridge.error());
  auto ports = pick_free_ports();
  if (!ports) return std::unexpected(ports.error());

  // Stays empty without --count-allocs; the later readings test for that.
  std::optional<AllocCounter> allocs;
  ShimLaunch launch;
  launch.program = opt.wsshim;
  launch.wrapper = wrapper;
  launch.log_path = work + "/wsshim.log";
  launch.bridge_port = bridge->port();
  launch.tls = transport.tls != nullptr;
  launch.ports = *ports;
  if (opt.count_allocs) {
    auto counter = AllocCounter::create(work, (own_dir() / "librelaybench_alloc_count.so").string());
    if (!counter) return std::unexpected(counter.error());
    allocs.emplace(std::move(*counter));
    // This assignment replaces the whole list, so it has to stay ahead of the push_back calls
    // below, or it would drop what they added.
    launch.env = allocs->env();
  }
  // The relay's own lines stay off: they would cost the run what we measure.
  launch.env.push_back("TANDREL_LOG=warn");
  if (launch.tls) launch.env.push_back("SSL_CERT_FILE=" + transport.ca_path);
  // Through a tunnel of our own, when asked: the shim finds it as any
  // program finds its proxy.
  std::unique_ptr<ConnectTunnel> tunnel;
  if (proxy_wanted()) {
    auto started = ConnectTunnel::start();
    if (!started) return std::unexpected(started.error());
    tunnel = std::move(*started);
    launch.env.push_back("http_proxy=" + tunnel->url());
    launch.env.push_back("https_proxy=" + tunnel->url());
  }

  // Taken before the process is started, so dial_ms holds wsshim's own start-up, and a wrapper's,
  // as well as the connection's opening.
  const auto shim_started = Clock::now();
  // Declared after the tunnel and the allocation counter, so on each way out the shim's handle is
  // destroyed before the things the shim was started with.
  auto shim = ShimProcess::start(launch);
  if (!shim) return std::unexpected(shim.error());
  // Only callgrind passes a wrapper. Under it the shim runs many times slower, so opening and
  // closing may take 120 s instead of 10, and a stall is called after 10 s instead of 1.
  const bool slow = !wrapper.empty();
  // For failures once the shim has started: it calls wait_exit with no time to wait, then adds the
  // end of the log to the message, since the work directory is normally deleted when main returns.
  auto fail = [&](const std::string& what) -> std::unexpected<std::string> {
    shim->wait_exit(std::chrono::milliseconds(0));
    return std::unexpected(what + "\nwsshim's log:\n" + tail_of(launch.log_path));
  };

  // The callback tells open() whether the shim still runs, so that one which died at start-up need
  // not cost the full wait.
  auto opened = bridge->open(std::chrono::seconds(slow ? 120 : 10), [&] { return shim->running(); });
  if (!opened) return fail(opened.error());
  const auto opened_at = Clock::now();
  auto client = UdpClient::connect_to(ports->listen_world);
  if (!client) return fail(client.error());

  // Bridge and client are moved into the session; from here on they are reached only through it.
  Session session{std::move(*bridge), std::move(*client), *shim, *ports};
  session.size = opt.size;
  session.window = opt.window;
  session.stall = std::chrono::milliseconds(slow ? 10000 : 1000);
  // The time limit starts here, after the connection is open. Priming, warm-up and the measured
  // phase all draw on this one deadline.
  session.deadline = Clock::now() + std::chrono::seconds(opt.time_limit_s);

  if (auto primed = prime(session); !primed) return fail(primed.error());
  RunOutcome out;
  out.transport = session.bridge.transport();
  out.open_ms = session.bridge.open_ms();
  out.dial_ms = std::chrono::duration<double, std::milli>(opened_at - shim_started).count();
  out.proxied = tunnel != nullptr;
  // Starts at 1, and the warm-up and measured phase add to it. callgrind works with the difference
  // of two such totals, in which this 1 cancels out.
  out.relayed_total = 1;
  // The warm-up runs before any baseline below is read, so its CPU time, allocations and system
  // calls stay out of the results.
  if (warmup > 0) {
    auto warm = run_phase(session, mode, warmup);
    if (!warm) return fail(warm.error());
    out.relayed_total += warm->relayed;
  }

  // Attached to the running shim by its pid, after the warm-up, so that system calls made while
  // starting and connecting are not counted.
  std::optional<StraceProbe> strace;
  if (opt.strace) {
    auto attached = StraceProbe::attach(shim->pid(), work);
    if (!attached) return fail(attached.error());
    strace.emplace(std::move(*attached));
  }
  // Baselines for the differences taken after the phase. Work added between here and the start of
  // the phase would be charged to it.
  const double cpu_before = shim->cpu_seconds();
  const double bench_cpu_before = own_cpu_seconds();
  const std::uint64_t allocs_before = allocs ? allocs->count() : 0;
  // The modes' loops sample the shim's memory as they go; this limits the samples to the measured
  // phase, the first being due at once.
  session.sampling = true;
  session.sampling_since = Clock::now();
  session.next_sample = session.sampling_since;

  // Each branch fills its own member of the outcome, and later code looks at which one is set, not
  // at the mode. Only the last branch adds to relayed_total.
  if (mode == Mode::fairness) {
    auto fair = run_fairness(session, count);
    if (!fair) return fail(fair.error());
    out.fairness = std::move(*fair);
  } else if (mode == Mode::ping_flood) {
    auto pinged = run_ping_flood(session, count);
    if (!pinged) return fail(pinged.error());
    out.ping_flood = std::move(*pinged);
  } else if (mode == Mode::big_message) {
    auto big = run_big_message(session, count);
    if (!big) return fail(big.error());
    out.big_message = std::move(*big);
  } else if (mode == Mode::endless_message || mode == Mode::key_update_flood) {
    // Both modes share one probe loop and one result type; the key-update run overwrites the
    // labels that say what was streamed.
    auto endless =
        mode == Mode::endless_message ? run_endless_message(session, count) : run_key_update_flood(session, count);
    if (!endless) return fail(endless.error());
    out.endless_message = std::move(*endless);
  } else if (mode == Mode::soak) {
    // Soak is bounded by time, so count plays no part here.
    auto soaked = run_soak(session, std::chrono::seconds(opt.duration_s));
    if (!soaked) return fail(soaked.error());
    out.soak = std::move(*soaked);
  } else {
    auto measured = run_phase(session, mode, count);
    if (!measured) return fail(measured.error());
    out.relayed_total += measured->relayed;
    out.phase = std::move(*measured);
  }

  session.sampling = false;
  // These counters are read before strace detaches and before the connection is closed, so neither
  // adds to the figures.
  if (allocs) out.allocs = allocs->count() - allocs_before;
  out.cpu_seconds = shim->cpu_seconds() - cpu_before;
  out.bench_cpu_seconds = own_cpu_seconds() - bench_cpu_before;
  if (strace) {
    auto counts = strace->detach();
    if (!counts) return fail(counts.error());
    out.syscalls = std::move(*counts);
  }
  // Taken as it stands, with no baseline subtracted, unlike CPU time and allocations. It is read
  // while the shim has yet to be told to end.
  out.peak_rss_kib = shim->peak_rss_kib();
  out.rss_samples = std::move(session.rss_samples);

  if (out.big_message) {
    // The shim is to refuse the message once it ends, and so end by itself.
    out.exit_status = end_big_message(session, std::chrono::seconds(slow ? 120 : 10));
    out.big_message->exit_status = out.exit_status;
    // Read only after end_big_message has returned the exit status, so that the refusal is already
    // in the log.
    const std::string log = tail_of(launch.log_path);
    out.big_message->refusal = line_with(log, "exceeds MAX_PACKET_BYTES");
    // Here success means status 1 together with the refusal line. Status 1 alone could come from
    // some other error, and would say nothing about the size limit.
    if (out.exit_status != 1 || out.big_message->refusal.empty())
      return std::unexpected(fmt::format("wsshim ended with status {} after the message's last fragment, {}\nwsshim's log:\n{}",
                                         out.exit_status, out.big_message->refusal.empty() ? "not refusing it" : "refusing it", log));
    return out;
  }
  // An orderly close has to end the shim with status 0. Anything else fails the run and discards
  // its figures, even though the measuring went well.
  out.exit_status = close_bridge(session, std::chrono::seconds(slow ? 120 : 10));
  if (out.exit_status != 0) return std::unexpected(fmt::format(
      "wsshim ended with status {} after the bridge closed\nwsshim's log:\n{}", out.exit_status, tail_of(launch.log_path)));
  return out;
}

// Instructions of the whole wsshim run from callgrind's output file.
std::expected<double, std::string> callgrind_total(const std::string& path) {
  // A "totals:" line wins and ends the search; "summary:" is only the fallback, the last one seen
  // being kept. For "totals: 12345" the text after the seventh character is " 12345"; stod skips
  // the blank and reads the first number only.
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

// Runs the mode twice and divides the difference, so that the cost of starting, connecting and
// closing, which both runs share, drops out. With few 200 and count 2000 the runs ask for 200 and
// 2200 datagrams; if they took 30 and 50 million instructions and relayed 201 and 2201, the result
// is 20 million / 2000 = 10000 each.
int run_callgrind(const Options& opt, Mode mode, const std::string& work, const Transport& transport) {
  const std::size_t many = opt.few + opt.count;
  double totals[2] = {0, 0};
  std::size_t relayed[2] = {0, 0};
  const std::size_t counts[2] = {opt.few, many};
  for (int i = 0; i < 2; ++i) {
    const std::string out_file = fmt::format("{}/callgrind.{}.out", work, i);
    const std::vector<std::string> wrapper = {"valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out_file};
    // No warm-up: callgrind counts the process from its start, so warm-up datagrams would be in
    // the total anyway.
    auto run = run_once(opt, mode, counts[i], 0, wrapper, work, transport);
    if (!run) {
      fmt::print(stderr, "relaybench: callgrind run of {} datagrams: {}\n", counts[i], run.error());
      return 1;
    }
    // callgrind writes its totals when the program exits, so the file can be read only once
    // run_once has seen the shim end.
    auto total = callgrind_total(out_file);
    if (!total) {
      fmt::print(stderr, "relaybench: {}\n", total.error());
      return 1;
    }
    totals[i] = *total;
    relayed[i] = run->relayed_total;
  }
  // Divides by the datagrams actually relayed, not by those asked for, so that losses do not make
  // each one look cheaper.
  const double per = (totals[1] - totals[0]) / static_cast<double>(relayed[1] - relayed[0]);
  fmt::print("callgrind {}: {:.0f} instructions per relayed datagram ({} vs {} relayed; {:.0f} vs {:.0f} instructions)\n",
             mode_name(mode), per, relayed[1], relayed[0], totals[1], totals[0]);
  if (!opt.row.empty())
    fmt::print("| {}: instructions per relayed datagram (callgrind) | {:.0f} |\n", opt.row, per);
  return 0;
}

#if RELAYBENCH_TLS
// Each mode of `modes` over ws:// and over wss://, `rounds` times each, the
// two taken in turn so that a change in the machine's load falls on both.
int run_tls_comparison(const Options& opt, const std::vector<Mode>& modes, const std::string& work,
                       const Transport& tls) {
  std::vector<TransportRuns> all;
  for (Mode mode : modes) {
    TransportRuns runs{mode, {}, {}};
    // rtt has a count of its own, because its round trips go one after another and take far longer
    // each than a flood's datagrams.
    const std::size_t count = mode == Mode::rtt ? opt.rtt_count : opt.count;
    for (unsigned round = 0; round < opt.rounds; ++round) {
      for (const Transport* t : {static_cast<const Transport*>(nullptr), &tls}) {
        // Each run has a fresh shim and bridge, and a warm-up of a tenth of its count: 10000 round
        // trips follow 1000 unmeasured ones. One failed run ends the comparison before any table
        // is printed.
        auto run = run_once(opt, mode, count, count / 10, {}, work, t != nullptr ? *t : Transport{});
        if (!run) {
          fmt::print(stderr, "relaybench: {} over {}: {}\n", mode_name(mode), t != nullptr ? "wss://" : "ws://",
                     run.error());
          return 1;
        }
        (t != nullptr ? runs.wss : runs.ws).push_back(std::move(*run));
      }
    }
    all.push_back(std::move(runs));
  }
  print_tls_comparison(opt.row.empty() ? "tls" : opt.row, all);
  return 0;
}

// "rtt,flood" and the like.
std::expected<std::vector<Mode>, std::string> parse_modes(const std::string& text) {
  std::vector<Mode> modes;
  // For "rtt,flood" the first pass takes 0 to 3; the second starts at 4, finds no comma, takes the
  // rest up to 9 and sets from to 10, which ends the loop. The <= lets an empty text or a trailing
  // comma reach parse_mode as an empty name, and means that a list returned without error has at
  // least one mode.
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    auto mode = parse_mode(text.substr(from, comma - from));
    if (!mode) return std::unexpected(mode.error());
    if (!counts_datagrams(*mode)) return std::unexpected("tls compares rtt, flood, flood-back and echo");
    modes.push_back(*mode);
    from = comma + 1;
  }
  return modes;
}
#endif

}  // namespace

// Parses the options, settles which mode is meant, makes the work directory and the TLS context if
// needed, then takes one of three paths: tls comparison, callgrind or a single run. Returns 0 on
// success, 1 when the run or its setup failed, 2 for a wrong command line.
int main(int argc, char** argv) {
  CLI::App app{"End-to-end load on wsshim: plays the game client and a fast bridge on loopback", "relaybench"};
  Options opt;
  app.add_option("mode", opt.mode_text,
                 "rtt, flood, flood-back, echo; fairness (probe delay each way while the other way floods); "
                 "ping-flood (the shim's memory while its pongs cannot be written); big-message (the shim's memory while "
                 "it reads a binary message far over a relay frame, and its refusal); endless-message (probe delay "
                 "to the bridge while the bridge streams a message that never ends); key-update-flood (the same while "
                 "the bridge sends TLS key updates that ask for answers; with --tls); soak (game-shaped traffic for "
                 "--duration, the shim's RSS and CPU sampled every second: " + std::string(SOAK_PATTERN) +
                 "); or callgrind")
      ->required();
  app.add_option("--wsshim", opt.wsshim, "The wsshim to run (default: the one next to relaybench)");
  app.add_option("--count", opt.count,
                 "Datagrams in the measured phase (callgrind: the extra ones; fairness: probes each way, default "
                 "50; ping-flood: pings, default 1000000; big-message: 4 MiB fragments, default 15; endless-message, key-update-flood: "
                 "probes, default 50)");
  app.add_option("--warmup", opt.warmup, "Datagrams before the measured phase (default: a tenth of --count)");
  // The lower bound of 8 matters: write_seq copies an eight-byte sequence number into the datagram
  // without checking that it fits.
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
  app.add_option("--duration", opt.duration_s, "soak: seconds of traffic")
      ->capture_default_str()
      ->check(CLI::Range(1, 4 * 3600));
  app.add_option("--samples", opt.samples_path, "soak: also write the per-second samples to this CSV file");
  app.add_option("--of", opt.of_text, "callgrind: the mode to measure")->capture_default_str();
  app.add_option("--few", opt.few, "callgrind: datagrams of the baseline run")->capture_default_str();
#if RELAYBENCH_TLS
  app.get_option("mode")->description(app.get_option("mode")->get_description() +
                                      "; or tls (rtt, the floods and echo over ws:// and over wss:// in turn, "
                                      "wss / ws side by side)");
  app.add_flag("--tls", opt.tls,
               "The bridge serves wss:// with a throwaway CA's certificate, which wsshim trusts through SSL_CERT_FILE");
  app.add_option("--rtt-count", opt.rtt_count, "tls: round trips of each rtt run")->capture_default_str();
  app.add_option("--rounds", opt.rounds, "tls: runs of each mode over each transport")
      ->capture_default_str()
      ->check(CLI::Range(1, 20));
#endif
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help by throwing; exit() prints the text and gives 0 for it. Its
    // various error codes all become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (opt.wsshim.empty()) opt.wsshim = (own_dir() / "wsshim").string();

  const bool callgrind = opt.mode_text == "callgrind";
#if RELAYBENCH_TLS
  // "callgrind" and "tls" are not modes that run_once knows. Both take what they measure from
  // --of.
  const bool compare = opt.mode_text == "tls";
  std::vector<Mode> compared;
  if (compare) {
    // The default of --of, a lone rtt, is meant for callgrind; without an explicit --of, tls
    // compares all four relaying modes.
    auto modes = parse_modes(app.count("--of") ? opt.of_text : "rtt,flood,flood-back,echo");
    if (!modes) {
      fmt::print(stderr, "relaybench: {}\n", modes.error());
      return 2;
    }
    compared = std::move(*modes);
    // The parse below takes a single name, which a list such as "rtt,flood" is not, so the first
    // mode stands in for it. The comparison itself uses the whole list.
    opt.of_text = std::string(mode_name(compared.front()));
  }
  auto mode = parse_mode(callgrind || compare ? opt.of_text : opt.mode_text);
#else
  auto mode = parse_mode(callgrind ? opt.of_text : opt.mode_text);
#endif
  if (!mode) {
    fmt::print(stderr, "relaybench: {}\n", mode.error());
    return 2;
  }
  // The result is instructions per relayed datagram, which has no meaning for modes that do not
  // count them.
  if (callgrind && !counts_datagrams(*mode)) {
    fmt::print(stderr, "relaybench: callgrind measures rtt, flood, flood-back or echo\n");
    return 2;
  }
  // Asks whether the option was given, not what its value is, so an explicit --size 100 is kept.
  if (*mode == Mode::fairness && !app.count("--size")) opt.size = 1000;
  // A soak runs as long as asked, and a little longer for its start and end.
  if (*mode == Mode::soak && !app.count("--time-limit")) opt.time_limit_s = opt.duration_s + 60;

  // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/relaybench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    fmt::print(stderr, "relaybench: cannot make a work directory\n");
    return 1;
  }
  const std::string work = dir_template;
  // Removes the work directory, or names it when it is kept, on each return from here on. Declared
  // ahead of the TLS server, it is destroyed after it, so the certificate files last as long as
  // their user.
  struct Cleanup {
    std::string dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (keep) {
        fmt::print(stderr, "relaybench: work directory kept: {}\n", dir);
      } else {
        // The overload with an error code, since an exception thrown out of a destructor would end
        // the program.
        fs::remove_all(dir, ec);
      }
    }
  } cleanup{work, opt.keep_work};

  Transport transport;
#if RELAYBENCH_TLS
  // Declared at this level because transport only borrows its context, which has to stay valid
  // until the last run is over.
  std::optional<TlsServer> tls_server;
  if (opt.tls || compare) {
    auto made = TlsServer::create(work);
    if (!made) {
      fmt::print(stderr, "relaybench: the bridge's TLS: {}\n", made.error());
      return 1;
    }
    tls_server.emplace(std::move(*made));
    transport.tls = tls_server->context();
    transport.ca_path = tls_server->ca_path();
    // The bridge's TLS writes go through write(), which has no MSG_NOSIGNAL:
    // a shim that ends first must not kill the bench.
    std::signal(SIGPIPE, SIG_IGN);
  }
  // Branches off before the single-run defaults below; here each run's count and warm-up are
  // worked out in run_tls_comparison.
  if (compare) {
    if (opt.count == 0) opt.count = 200000;
    return run_tls_comparison(opt, compared, work, transport);
  }
#endif

  if (callgrind) {
    if (opt.count == 0) opt.count = 2000;
    return run_callgrind(opt, *mode, work, transport);
  }

  // Has to come before the warm-up is worked out, which may be a tenth of this number.
  if (opt.count == 0) opt.count = default_count(*mode);
  // An rtt run with defaults gets 10000 / 10 = 1000, while an explicit --warmup 0 turns it off.
  // Modes that do not count datagrams get none, even when --warmup is given.
  const std::size_t warmup = !counts_datagrams(*mode) ? 0 : app.count("--warmup") ? opt.warmup : opt.count / 10;
  auto outcome = run_once(opt, *mode, opt.count, warmup, {}, work, transport);
  if (!outcome) {
    fmt::print(stderr, "relaybench: {}\n", outcome.error());
    return 1;
  }
  print_summary(*mode, opt.size, opt.window, *outcome);
  // The summary is already printed by then, so a CSV file that cannot be written brings a message
  // but leaves the exit status at 0.
  if (outcome->soak && !opt.samples_path.empty() && !write_soak_samples(*outcome->soak, opt.samples_path))
    fmt::print(stderr, "relaybench: cannot write {}\n", opt.samples_path);
  if (!opt.row.empty()) print_rows(opt.row, *mode, *outcome);
  return 0;
}
