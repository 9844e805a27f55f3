// soak: hours of play in a few numbers. One game client socket talks to both
// of the shim's ports the way a game does (SOAK_PATTERN), the bridge echoes
// and pushes, and every second the shim's RSS and CPU time are read from
// /proc. Nothing is timed against the shim: the schedule is the client's.

#include "soak.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <utility>

namespace relaybench {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto SAMPLE_EVERY = 1s;
// Integer division gives 33333 µs, a touch more than 30 datagrams a second; the bridge's interval
// below is exactly 50000 µs.
constexpr auto CLIENT_EVERY = std::chrono::microseconds(1'000'000 / 30);
constexpr auto PUSH_EVERY = std::chrono::microseconds(1'000'000 / 20);
constexpr std::size_t BIG_ONE_IN = 200;
constexpr auto BURST_EVERY = 300s;
constexpr std::size_t BURST_DATAGRAMS = 16;
// 16 / 4 = 4, so every fourth login datagram that reaches the bridge brings one big push.
constexpr std::size_t LOGINS_PER_PUSH = BURST_DATAGRAMS / 4;  // 4 big pushes a burst
// After the traffic stops, stragglers may take this long before they count as lost.
constexpr auto DRAIN = 3s;
// A client that falls this far behind its schedule (a stalled machine) skips ahead instead of bursting.
constexpr auto MAX_CATCH_UP = 1s;

// In the bridge's frames these two bytes stand before the datagram and hold a port number, high
// byte first. The game client's datagrams do not have them.
constexpr std::size_t PORT_PREFIX = 2;
constexpr std::size_t HEAD = 10;  // id (8 bytes), kind, port index
enum Kind : std::uint8_t { ECHOED = 1, PUSHED = 2 };
// The values go into byte 9 of the head and also index prefix_ and listen_, so they have to stay 0
// and 1.
enum PortIndex : std::uint8_t { LOGIN = 0, WORLD = 1 };

// The datagram must hold at least HEAD bytes, which is not checked; the smallest size used in this
// code is 40. The id is copied in the machine's own byte order, which is enough because the same
// process reads it back.
void write_head(std::span<std::uint8_t> datagram, std::uint64_t id, Kind kind, PortIndex port) {
  std::memcpy(datagram.data(), &id, sizeof id);
  datagram[8] = kind;
  datagram[9] = port;
}

struct Head {
  std::uint64_t id = 0;
  std::uint8_t kind = 0;
  std::uint8_t port = 0;
};
// Only the length is checked. Callers still have to compare kind, port and id with what they know
// before using them as an index.
bool read_head(std::span<const std::uint8_t> datagram, Head& head) {
  if (datagram.size() < HEAD) return false;
  std::memcpy(&head.id, datagram.data(), sizeof head.id);
  head.kind = datagram[8];
  head.port = datagram[9];
  return true;
}

// The game client: one unconnected socket for both ports, as the game's
// own, so the shim's client address stays the same whichever port it uses.
class GameSocket {
 public:
  static std::expected<GameSocket, std::string> open() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string("game socket: ") + std::strerror(errno));
    // Owning the descriptor from here on means that a failed bind closes it on return.
    GameSocket s(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and binding now settles the address before the first datagram
    // goes out to either port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected(std::string("game socket bind: ") + std::strerror(errno));
    return s;
  }
  GameSocket(GameSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  GameSocket& operator=(GameSocket&&) = delete;
  ~GameSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

  // False when the socket refused it (it then counts as sent and lost).
  bool send_to(std::uint16_t port, std::span<const std::uint8_t> datagram) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) >= 0;
  }
  // The datagram's length and the port it came from, or -1 when none waits.
  long receive(std::span<std::uint8_t> into, std::uint16_t& from_port) const {
    for (;;) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      const ssize_t n = ::recvfrom(fd_, into.data(), into.size(), 0, reinterpret_cast<sockaddr*>(&addr), &len);
      // A length of 0 is an empty datagram and not an end, so it is returned like any other. Only
      // an interrupted call is repeated; errors and an empty queue both return -1.
      if (n >= 0) {
        from_port = ntohs(addr.sin_port);
        return n;
      }
      if (errno == EINTR) continue;
      return -1;
    }
  }

 private:
  explicit GameSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What was sent each way and what of it arrived, by id.
struct Ledger {
  // The id of a client datagram is its index here and in at_bridge, echoed and back, so these four
  // must always grow together. The flags are 0 or 1 and are counted at the end.
  std::vector<Clock::time_point> sent_at;  // the client's datagrams
  std::vector<std::uint8_t> at_bridge;
  std::vector<std::uint8_t> echoed;  // the bridge wrote its echo
  std::vector<std::uint8_t> back;    // the echo reached the client
  // Indexed by the pushes' own sequence of ids, which also starts at 0; the kind in the head tells
  // which of the two sequences an id belongs to.
  std::vector<std::uint8_t> pushed;  // the bridge's own datagrams that reached the client
  std::size_t pushes = 0;
};

double nth(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Rounds to the nearest index: for 1001 values, p 99 gives 990 + 0.5, cut to index 990.
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

// Finds the middle value without a full sort, on its own copy. For an even count it takes the
// upper of the two: 1, 2, 3, 4 gives 3.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2));
  return values[values.size() / 2];
}

// Plays both the game client and the bridge in one thread, so ledger_ and r_ need no locking. An
// object is good for one run, as run() moves the result out.
class Soak {
 public:
  Soak(Session& s, GameSocket game) : s_(s), game_(std::move(game)) {
    prefix_[LOGIN] = s.ports.ace_login;
    prefix_[WORLD] = s.ports.ace_world;
    listen_[LOGIN] = s.ports.listen_login;
    listen_[WORLD] = s.ports.listen_world;
  }

  // Each turn of the loop samples if due, sends what the schedule asks for, flushes the bridge's
  // output, waits for input and handles it. Once the duration is over nothing new is scheduled,
  // and the loop goes on only to collect what is still on its way.
  std::expected<SoakResult, std::string> run(std::chrono::seconds duration) {
    const auto start = Clock::now();
    start_ = start;
    const auto end = start + duration;
    cpu_before_ = s_.shim.cpu_seconds();
    auto next_sample = start;
    auto next_client = start;
    // Starts half an interval late, at 25 ms, so that the first push does not fall together with
    // the first client datagram.
    auto next_push = start + PUSH_EVERY / 2;
    auto next_burst = start;
    std::optional<Clock::time_point> drain_until;

    for (;;) {
      auto now = Clock::now();
      if (now > s_.deadline) return std::unexpected("time limit reached in soak");
      // A late turn takes one sample and skips the missed ones: at 3.4 s with a sample due at 1 s,
      // one is recorded and the next is due at 4 s.
      if (now >= next_sample) {
        sample(now);
        while (next_sample <= now) next_sample += SAMPLE_EVERY;
      }
      if (now < end) {
        // The first burst is due at the very start, then one every 300 s: an hour's run has 12,
        // the last at 3300 s.
        if (now >= next_burst) {
          login_burst();
          next_burst += BURST_EVERY;
        }
        if (now - next_client > MAX_CATCH_UP) next_client = now;
        // Sends everything that has come due, to keep the average rate. A turn that is 100 ms late
        // sends 4 datagrams, those due 0, 33, 67 and 100 ms after next_client.
        for (; now >= next_client; next_client += CLIENT_EVERY) send_world();
        if (now - next_push > MAX_CATCH_UP) next_push = now;
        // The bridge pushes only once it knows the game socket is the client.
        for (; now >= next_push; next_push += PUSH_EVERY) {
          // The schedule moves on even while the client is unknown, so no backlog of pushes is
          // released when it becomes known.
          if (client_known_) push(WORLD, sized(60, 400));
        }
      } else if (!drain_until) {
        // The duration reported covers the traffic alone and not the drain that follows.
        r_.seconds = std::chrono::duration<double>(now - start).count();
        drain_until = now + DRAIN;
      }
      if (drain_until && (settled() || now > *drain_until)) break;

      // Sends out the echoes and pushes queued so far before waiting, or they would sit through
      // the poll.
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
      auto next = std::min({next_sample, now < end ? std::min({next_client, next_push, next_burst}) : now + 100ms});
      // Rounding up keeps a wait of, say, 0.4 ms from becoming a poll of 0 ms that spins until the
      // time comes. Overdue work gives 0, and the limit of 100 ms makes the loop look at the
      // deadline and the drain regularly.
      const auto wait = std::clamp(std::chrono::ceil<milliseconds>(next - Clock::now()), 0ms, 100ms);
      auto ready = wait_for(wait);
      if (ready.bridge) {
        auto frames = s_.bridge.pump([&](std::span<const std::uint8_t> frame) { at_bridge(frame); });
        if (!frames) return std::unexpected(frames.error());
      }
      if (ready.client) at_client();
    }
    // One more sample after the drain, so the last one lies somewhat later than r_.seconds.
    sample(Clock::now());

    r_.to_bridge_sent = ledger_.sent_at.size();
    r_.to_bridge_arrived = static_cast<std::size_t>(std::ranges::count(ledger_.at_bridge, 1));
    // The bridge echoes only what reached it, so a datagram lost on the way there counts against
    // that direction alone and not again as a lost echo.
    r_.to_client_sent = static_cast<std::size_t>(std::ranges::count(ledger_.echoed, 1)) + ledger_.pushes;
    r_.to_client_arrived = static_cast<std::size_t>(std::ranges::count(ledger_.back, 1) + std::ranges::count(ledger_.pushed, 1));
    // Must wait until the run is over: sample() picks out the latest minute by position, which
    // needs the order of arrival. The printers need the list sorted.
    std::ranges::sort(r_.rtt_us);
    r_.peak_rss_kib = s_.shim.peak_rss_kib();
    return std::move(r_);
  }

 private:
  struct Ready {
    bool client = false;
    bool bridge = false;
  };

  Ready wait_for(milliseconds wait) {
    std::array<pollfd, 2> fds{{{game_.fd(), POLLIN, 0},
                               {s_.bridge.fd(), static_cast<short>(POLLIN | (s_.bridge.output_pending() ? POLLOUT : 0)), 0}}};
    Ready ready;
    // A timeout and an interrupted poll both report nothing ready, and the next turn simply tries
    // again.
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return ready;
    ready.client = (fds[0].revents & (POLLIN | POLLERR)) != 0;
    // An error or hang-up counts as ready too, so that pump() runs and can report it.
    ready.bridge = (fds[1].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) != 0;
    return ready;
  }

  std::expected<void, std::string> flush() {
    if (!s_.bridge.output_pending()) return {};
    auto done = s_.bridge.flush();
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // One datagram in 200 on average is a big one of 1024 to 4096 bytes, whatever range was asked
  // for; the others fall within low and high, both included.
  std::size_t sized(std::size_t low, std::size_t high) {
    if (std::uniform_int_distribution<std::size_t>(1, BIG_ONE_IN)(rng_) == 1) {
      ++r_.big;
      return big();
    }
    return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
  }
  // The upper end equals the size of buffer_, from which send_client takes its datagram, so one
  // cannot be raised without the other.
  std::size_t big() { return std::uniform_int_distribution<std::size_t>(1024, 4096)(rng_); }

  void send_client(PortIndex port, std::size_t size) {
    // Taken before the ledger grows, so the id is the index of the entries added below. They are
    // added whether or not the socket accepts the datagram.
    const std::uint64_t id = ledger_.sent_at.size();
    auto datagram = std::span(buffer_).first(size);
    write_head(datagram, id, ECHOED, port);
    ledger_.sent_at.push_back(Clock::now());
    ledger_.at_bridge.push_back(0);
    ledger_.echoed.push_back(0);
    ledger_.back.push_back(0);
    game_.send_to(listen_[port], datagram);
  }

  void send_world() { send_client(WORLD, sized(40, 200)); }

  void login_burst() {
    ++r_.login_bursts;
    for (std::size_t i = 0; i < BURST_DATAGRAMS; ++i)
      send_client(LOGIN, std::uniform_int_distribution<std::size_t>(60, 300)(rng_));
  }

  void push(PortIndex port, std::size_t size) {
    frame_.resize(PORT_PREFIX + size);
    // High byte first: port 9000 is 0x2328 and goes out as 0x23, 0x28.
    frame_[0] = static_cast<std::uint8_t>(prefix_[port] >> 8);
    frame_[1] = static_cast<std::uint8_t>(prefix_[port] & 0xFF);
    // The id is the old value of pushes, which matches the index of the flag added next.
    write_head(std::span(frame_).subspan(PORT_PREFIX), ledger_.pushes++, PUSHED, port);
    ledger_.pushed.push_back(0);
    s_.bridge.queue_binary(frame_);
  }

  // The bridge's side: a client datagram is answered with its echo on the
  // same port; every few login datagrams also bring a big push.
  void at_bridge(std::span<const std::uint8_t> frame) {
    Head head;
    if (frame.size() < PORT_PREFIX || !read_head(frame.subspan(PORT_PREFIX), head)) return;
    // Drops foreign kinds, unknown ids and repeats. A datagram that arrives twice is echoed and
    // counted once; the range check has to come before the id is used as an index.
    if (head.kind != ECHOED || head.id >= ledger_.sent_at.size() || ledger_.at_bridge[head.id] != 0) return;
    ledger_.at_bridge[head.id] = 1;
    client_known_ = true;
    const std::uint16_t stamped = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
    // The range of head.port is tested first because it indexes prefix_. A wrong stamp is counted,
    // and the datagram is echoed all the same.
    if (head.port > WORLD || stamped != prefix_[head.port]) ++r_.wrong_port;
    ledger_.echoed[head.id] = 1;
    // The frame goes back unchanged, with its stamp and head, so the client can match the echo to
    // its datagram by id.
    s_.bridge.queue_binary(frame);
    // The count runs on from burst to burst. A full burst of 16 gives 4 big pushes; a lost login
    // datagram delays the next push by one.
    if (head.port == LOGIN && ++logins_seen_ % LOGINS_PER_PUSH == 0) {
      ++r_.big;
      push(LOGIN, big());
    }
  }

  void at_client() {
    // One time serves everything read in this call, so the round trips do not include the time
    // spent on the datagrams handled before them.
    const auto now = Clock::now();
    std::uint16_t from = 0;
    for (long n; (n = game_.receive(in_, from)) >= 0;) {
      Head head;
      if (!read_head(std::span(in_).first(static_cast<std::size_t>(n)), head) || head.port > WORLD) continue;
      bool fresh = false;
      // Only the first arrival of an echo gives a round trip time. Repeats are not fresh and are
      // left out of the wrong port count as well.
      if (head.kind == ECHOED && head.id < ledger_.back.size() && ledger_.back[head.id] == 0) {
        ledger_.back[head.id] = 1;
        r_.rtt_us.push_back(std::chrono::duration<double, std::micro>(now - ledger_.sent_at[head.id]).count());
        fresh = true;
      } else if (head.kind == PUSHED && head.id < ledger_.pushed.size() && ledger_.pushed[head.id] == 0) {
        ledger_.pushed[head.id] = 1;
        fresh = true;
      }
      // An echo or push has to come from the shim port that belongs to its index, as a game would
      // expect.
      if (fresh && from != listen_[head.port]) ++r_.wrong_port;
    }
  }

  // True when nothing is queued and every datagram known to the ledger has arrived. A single lost
  // one keeps it false, so the drain then lasts its full time. It goes through whole lists, but
  // the loop calls it only during the drain.
  [[nodiscard]] bool settled() const {
    return !s_.bridge.output_pending() && std::ranges::count(ledger_.at_bridge, 0) == 0 &&
           std::ranges::count(ledger_.back, 0) == 0 && std::ranges::count(ledger_.pushed, 0) == 0;
  }

  void sample(Clock::time_point now) {
    SoakSample sample;
    sample.at_s = std::chrono::duration<double>(now - start_).count();
    sample.rss_kib = s_.shim.rss_kib();
    sample.anon_kib = status_field_kib(s_.shim.pid(), "RssAnon");
    // Counted from the start of the run, so the CPU time wsshim spent starting up is left out.
    sample.cpu_s = s_.shim.cpu_seconds() - cpu_before_;
    r_.samples.push_back(sample);
    // A line a minute, so that a long run shows how it goes.
    const auto minute = static_cast<long>(sample.at_s / 60.0);
    // The first sample past a new minute prints the line. If a stall skips a whole minute, one
    // line covers the time since the last one.
    if (minute > reported_minute_) {
      reported_minute_ = minute;
      const double cpu_then = minute_cpu_;
      minute_cpu_ = sample.cpu_s;
      // The round trips added since the last report; this works because rtt_us is only appended to
      // during the run.
      std::vector<double> recent(r_.rtt_us.begin() + static_cast<std::ptrdiff_t>(minute_rtt_from_), r_.rtt_us.end());
      minute_rtt_from_ = r_.rtt_us.size();
      fmt::print(stderr, "soak: {} min: rss {:.2f} MiB (anon {:.2f}), cpu {:.2f} s this minute, rtt p50 {:.0f} µs\n",
                 minute, sample.rss_kib / 1024.0, sample.anon_kib / 1024.0, sample.cpu_s - cpu_then,
                 median_of(std::move(recent)));
    }
  }

  Session& s_;
  GameSocket game_;
  std::array<std::uint16_t, 2> prefix_{};  // the ACE port stamped on each port's frames
  std::array<std::uint16_t, 2> listen_{};  // the shim's port for each
  std::mt19937_64 rng_{22};                // the same pattern every run
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(4096);
  std::vector<std::uint8_t> frame_;
  // Larger than any UDP datagram over IPv4, so none is cut short.
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(65536);
  Ledger ledger_;
  SoakResult r_;
  Clock::time_point start_{};
  double cpu_before_ = 0;
  bool client_known_ = false;
  std::size_t logins_seen_ = 0;
  long reported_minute_ = 0;
  double minute_cpu_ = 0;
  std::size_t minute_rtt_from_ = 0;
};

std::string mib(long kib) { return fmt::format("{:.2f} MiB", static_cast<double>(kib) / 1024.0); }
std::string signed_kib(long kib) { return fmt::format("{:+} KiB", kib); }

// The figures the summary and the rows share.
struct Figures {
  SoakSample first_minute;  // at 60 s, or half-way through a run under two minutes
  SoakSample last;
  long largest_step_kib = 0;  // between two samples a second apart, signed
  double largest_step_at = 0;
  double cpu_per_minute = 0;
  double cpu_minute_min = 0, cpu_minute_max = 0;  // over whole minutes
  std::size_t lost_to_bridge = 0, lost_to_client = 0;
  bool flat = false;
};

Figures figures_of(const SoakResult& r) {
  Figures f;
  if (r.samples.empty()) return f;
  // The starting point leaves out the memory that grows while the shim warms up: a 90 s run is
  // compared from 45 s, one of 120 s or more from 60 s.
  const double mark = r.seconds >= 120 ? 60.0 : r.seconds / 2;
  // Stands in when no sample reaches the mark.
  f.first_minute = r.samples.front();
  for (const auto& s : r.samples) {
    if (s.at_s >= mark) {
      f.first_minute = s;
      break;
    }
  }
  f.last = r.samples.back();
  for (std::size_t i = 1; i < r.samples.size(); ++i) {
    const long step = r.samples[i].rss_kib - r.samples[i - 1].rss_kib;
    // Compares sizes but keeps the sign, so a drop of 300 KiB outweighs a rise of 200 and shows as
    // -300. The time kept is that of the later sample, and the first of equal steps wins.
    if (std::abs(step) > std::abs(f.largest_step_kib)) {
      f.largest_step_kib = step;
      f.largest_step_at = r.samples[i].at_s;
    }
  }
  f.cpu_per_minute = f.last.at_s > 0 ? f.last.cpu_s / (f.last.at_s / 60.0) : 0;
  bool any = false;
  double before = 0;
  // Takes 60 samples as a minute, which holds while they come one a second. With 150 samples the
  // minutes end at indexes 60 and 120, and the rest is left out.
  for (std::size_t i = 60; i < r.samples.size(); i += 60) {
    const double used = r.samples[i].cpu_s - before;
    before = r.samples[i].cpu_s;
    // The first whole minute sets both ends; starting from 0 would pin the minimum there.
    f.cpu_minute_min = any ? std::min(f.cpu_minute_min, used) : used;
    f.cpu_minute_max = any ? std::max(f.cpu_minute_max, used) : used;
    any = true;
  }
  f.lost_to_bridge = r.to_bridge_sent - r.to_bridge_arrived;
  f.lost_to_client = r.to_client_sent - r.to_client_arrived;
  // Flat means within 1024 KiB either way, so a shrinking process also fails when it shrinks by
  // more.
  f.flat = std::abs(f.last.rss_kib - f.first_minute.rss_kib) <= 1024;
  return f;
}

std::string cpu_text(const Figures& f) {
  std::string text = fmt::format("{:.3f} s per minute", f.cpu_per_minute);
  // Left out for a run too short to hold a whole minute.
  if (f.cpu_minute_max > 0) text += fmt::format(" (whole minutes {:.3f} to {:.3f} s)", f.cpu_minute_min, f.cpu_minute_max);
  return text;
}

}  // namespace

std::expected<SoakResult, std::string> run_soak(Session& session, std::chrono::seconds duration) {
  auto game = GameSocket::open();
  if (!game) return std::unexpected(game.error());
  Soak soak(session, std::move(*game));
  return soak.run(duration);
}

// Expects a result from run_soak: nth() and back() rely on rtt_us being sorted, which run() does
// at its end.
void print_soak(const SoakResult& r, const std::string& transport) {
  const Figures f = figures_of(r);
  fmt::print("relaybench soak: {:.0f} s over {}\n", r.seconds, transport);
  fmt::print("  pattern        {}\n", SOAK_PATTERN);
  fmt::print("  datagrams      client→bridge {} arrived of {}, bridge→client {} of {} ({} of 1-4 KiB, {} login "
             "bursts)\n",
             r.to_bridge_arrived, r.to_bridge_sent, r.to_client_arrived, r.to_client_sent, r.big, r.login_bursts);
  fmt::print("  lost           {} client→bridge, {} bridge→client; {} from or to the wrong port\n", f.lost_to_bridge,
             f.lost_to_client, r.wrong_port);
  fmt::print("  rtt            p50 {:.0f} µs, p99 {:.0f} µs, max {:.0f} µs ({} round trips)\n", nth(r.rtt_us, 50),
             nth(r.rtt_us, 99), r.rtt_us.empty() ? 0.0 : r.rtt_us.back(), r.rtt_us.size());
  fmt::print("  wsshim cpu     {}\n", cpu_text(f));
  fmt::print("  wsshim memory  rss {} at {:.0f} s, {} at the end ({}); anon {} → {}; largest 1-s step {} at {:.0f} s; "
             "peak {} (VmHWM)\n",
             mib(f.first_minute.rss_kib), f.first_minute.at_s, mib(f.last.rss_kib),
             signed_kib(f.last.rss_kib - f.first_minute.rss_kib), mib(f.first_minute.anon_kib), mib(f.last.anon_kib),
             signed_kib(f.largest_step_kib), f.largest_step_at, mib(r.peak_rss_kib));
  // A datagram from or to the wrong port fails this aim just like a lost one, even though it
  // arrived.
  const bool lossless = f.lost_to_bridge == 0 && f.lost_to_client == 0 && r.wrong_port == 0;
  fmt::print("  aims           rss at the end within 1 MiB of the first minute's: {}; nothing lost: {}\n",
             f.flat ? "met" : "missed", lossless ? "met" : "missed");
}

void print_soak_rows(const std::string& label, const SoakResult& r, const std::string& transport) {
  const Figures f = figures_of(r);
  fmt::print("| {}: transport, duration | {}, {:.0f} s |\n", label, transport, r.seconds);
  fmt::print("| {}: datagrams client→bridge / bridge→client (1-4 KiB; login bursts) | {} / {} ({}; {}) |\n", label,
             r.to_bridge_sent, r.to_client_sent, r.big, r.login_bursts);
  fmt::print("| {}: lost client→bridge / bridge→client; wrong port | {} / {}; {} |\n", label, f.lost_to_bridge,
             f.lost_to_client, r.wrong_port);
  fmt::print("| {}: rtt p50 / p99 / max | {:.0f} / {:.0f} / {:.0f} µs |\n", label, nth(r.rtt_us, 50),
             nth(r.rtt_us, 99), r.rtt_us.empty() ? 0.0 : r.rtt_us.back());
  fmt::print("| {}: wsshim RSS at {:.0f} s → end (RssAnon) | {} → {} ({}) ({} → {}) |\n", label, f.first_minute.at_s,
             mib(f.first_minute.rss_kib), mib(f.last.rss_kib), signed_kib(f.last.rss_kib - f.first_minute.rss_kib),
             mib(f.first_minute.anon_kib), mib(f.last.anon_kib));
  fmt::print("| {}: wsshim RSS largest 1-s step; peak (VmHWM) | {} at {:.0f} s; {} |\n", label,
             signed_kib(f.largest_step_kib), f.largest_step_at, mib(r.peak_rss_kib));
  fmt::print("| {}: wsshim CPU | {} |\n", label, cpu_text(f));
}

// One CSV line per sample under a header. If the file cannot be opened the stream is in a failed
// state, the writes do nothing and the result is false.
bool write_soak_samples(const SoakResult& r, const std::string& path) {
  std::ofstream out(path);
  out << "seconds,rss_kib,rss_anon_kib,cpu_seconds\n";
  for (const auto& s : r.samples) out << fmt::format("{:.1f},{},{},{:.2f}\n", s.at_s, s.rss_kib, s.anon_kib, s.cpu_s);
  return static_cast<bool>(out);
}

}  // namespace relaybench
