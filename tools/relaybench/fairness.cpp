// fairness: how long a probe takes one way while the other way is flooded.
// The flooding end keeps the shim's input for that way never empty; the
// probing end sends one probe every PROBE_EVERY and notes when it arrives.
// A relay that serves one way until it runs dry holds the probes until the
// flood stops.
//
// endless-message is the same measure for client → bridge probes while the
// bridge streams one binary message that never ends, as empty continuation
// frames: a relay that reads a message until it ends holds them until the
// stream stops. key-update-flood streams TLS key updates that ask for one
// back instead (wss://): records that hold nothing for the frames.

#include "modes.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <thread>

namespace relaybench {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t PORT_PREFIX = 2;
constexpr milliseconds PROBE_EVERY{60};
// A flood ends this long after the last probe was due, whatever came of
// the probes; those still out are then waited for at most WAIT_AFTER_FLOOD.
constexpr milliseconds FLOOD_PAST_LAST_PROBE{2000};
constexpr milliseconds WAIT_AFTER_FLOOD{10000};
// Probes are numbered from 0; every datagram of a flood carries this.
constexpr std::uint64_t FLOOD_SEQ = ~0ull - 1;
constexpr std::size_t BRIDGE_BATCH = 256;  // frames queued at once by the flooding bridge
constexpr std::size_t CLIENT_BURST = 32;   // datagrams between looks at the bridge by the flooding client
constexpr std::size_t CLIENT_READS = 256;  // datagrams read at most in one pass
constexpr milliseconds ENDLESS_PROBE_EVERY{50};
constexpr milliseconds STREAM_PAST_LAST_PROBE{500};
constexpr std::size_t STREAM_BATCH = 1u << 19;  // empty continuation frames queued at once (1 MiB)
constexpr std::size_t KEY_UPDATE_BATCH = 256;  // key updates written at most between reads
// The key-update flood's bridge reads no more often than this, from a
// small receive buffer, so that it asks for answers faster than it takes
// them and they back up into the shim: what then stands ahead of a probe
// is what the shim lets queue.
constexpr milliseconds SLOW_READ_EVERY{5};
constexpr int SLOW_READ_BUFFER = 64 * 1024;

struct Ready {
  bool client = false;
  bool bridge = false;
};

// `watch_client`: whether the client's input counts.
Ready wait(Session& s, milliseconds timeout, bool watch_client = true) {
  std::array<pollfd, 2> fds{{{s.client.fd(), static_cast<short>(watch_client ? POLLIN : 0), 0},
                             {s.bridge.fd(), static_cast<short>(POLLIN | (s.bridge.output_pending() ? POLLOUT : 0)), 0}}};
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  sample_rss(s);
  Ready ready;
  if (n <= 0) return ready;
  ready.client = (fds[0].revents & (POLLIN | POLLERR)) != 0;
  ready.bridge = fds[1].revents != 0;
  return ready;
}

std::expected<void, std::string> flush(Session& s) {
  if (!s.bridge.output_pending()) return {};
  if (auto done = s.bridge.flush(); !done) return std::unexpected(done.error());
  return {};
}

// One direction's probes: when each went, and how long it took.
class Probes {
 public:
  Probes(std::size_t count, Clock::time_point start, milliseconds every = PROBE_EVERY)
      : start_(start), every_(every), sent_at_(count), seen_(count, false), next_(start + every) {}

  [[nodiscard]] bool due(Clock::time_point now) const { return delays.sent < sent_at_.size() && now >= next_; }
  // The number of the probe to send now.
  std::uint64_t take(Clock::time_point now) {
    sent_at_[delays.sent] = now;
    next_ += every_;
    return delays.sent++;
  }
  void arrived(std::uint64_t seq, Clock::time_point now, bool flooding) {
    if (seq >= delays.sent || seen_[seq]) return;
    seen_[seq] = true;
    ++arrived_;
    const double ms = std::chrono::duration<double, std::milli>(now - sent_at_[seq]).count();
    (flooding ? delays.during_ms : delays.after_ms).push_back(ms);
  }
  [[nodiscard]] bool all_in() const { return arrived_ == sent_at_.size(); }
  // How long the flood may last.
  [[nodiscard]] Clock::time_point flood_until(milliseconds past_last = FLOOD_PAST_LAST_PROBE) const {
    return start_ + every_ * static_cast<long>(sent_at_.size()) + past_last;
  }
  // How long to wait for input before the next probe is due.
  [[nodiscard]] milliseconds until_next(Clock::time_point now) const {
    if (delays.sent == sent_at_.size() || now >= next_) return milliseconds(delays.sent == sent_at_.size() ? 50 : 0);
    return std::min(milliseconds(50), std::chrono::duration_cast<milliseconds>(next_ - now));
  }

  ProbeDelays delays;

 private:
  Clock::time_point start_;
  milliseconds every_;
  std::vector<Clock::time_point> sent_at_;
  std::vector<bool> seen_;
  std::size_t arrived_ = 0;
  Clock::time_point next_;
};

// Ends the flood at its time, and the wait for stragglers after it; false
// once that wait is over.
struct FloodClock {
  Clock::time_point until;
  Clock::time_point start;
  bool flooding = true;
  Clock::time_point ended{};

  bool tick(Clock::time_point now) {
    if (flooding && now >= until) {
      flooding = false;
      ended = now;
    }
    return flooding || now < ended + WAIT_AFTER_FLOOD;
  }
  double seconds(Clock::time_point now) const {
    return std::chrono::duration<double>((flooding ? now : ended) - start).count();
  }
};

std::vector<std::uint8_t> stamped(const Session& s, std::uint64_t seq) {
  std::vector<std::uint8_t> frame(PORT_PREFIX + s.size);
  frame[0] = static_cast<std::uint8_t>(s.ports.ace_world >> 8);
  frame[1] = static_cast<std::uint8_t>(s.ports.ace_world & 0xFF);
  write_seq(std::span(frame).subspan(PORT_PREFIX), seq);
  return frame;
}

std::uint64_t seq_of_frame(std::span<const std::uint8_t> payload) {
  return payload.size() < PORT_PREFIX ? ~0ull : read_seq(payload.subspan(PORT_PREFIX));
}

// Client → bridge probes while the bridge floods the client. The client
// does not read the flood: a real one reads on a core of its own, and here
// that would take this thread from feeding the shim; what its full socket
// drops costs the shim the same.
std::expected<ProbeDelays, std::string> probe_to_bridge(Session& s, std::size_t count) {
  const std::vector<std::uint8_t> flood = stamped(s, FLOOD_SEQ);
  std::vector<std::uint8_t> probe(s.size);
  // A deep send buffer, so that the shim finds more waiting even while this
  // thread is not scheduled for a while.
  s.bridge.set_send_buffer(4 << 20);
  const auto start = Clock::now();
  Probes probes(count, start);
  FloodClock clock{probes.flood_until(), start};

  while (!probes.all_in()) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached in fairness");
    if (!clock.tick(now)) break;
    if (probes.due(now)) {
      write_seq(probe, probes.take(now));
      s.client.send(probe);
    }
    if (clock.flooding && !s.bridge.output_pending()) {
      for (std::size_t i = 0; i < BRIDGE_BATCH; ++i) s.bridge.queue_binary(flood);
      probes.delays.flood_sent += BRIDGE_BATCH;
    }
    if (auto flushed = flush(s); !flushed) return std::unexpected(flushed.error());

    const Ready ready = wait(s, probes.until_next(Clock::now()), false);
    if (ready.bridge) {
      auto frames = s.bridge.pump([&](std::span<const std::uint8_t> payload) {
        probes.arrived(seq_of_frame(payload), Clock::now(), clock.flooding);
      });
      if (!frames) return std::unexpected(frames.error());
    }
  }
  probes.delays.flood_seconds = clock.seconds(Clock::now());
  return probes.delays;
}

// Bridge → client probes while the client floods the bridge.
std::expected<ProbeDelays, std::string> probe_to_client(Session& s, std::size_t count) {
  std::vector<std::uint8_t> flood(s.size);
  write_seq(flood, FLOOD_SEQ);
  std::vector<std::uint8_t> probe = stamped(s, 0);
  std::vector<std::uint8_t> in(65536);
  std::size_t arrived = 0;  // flood datagrams at the bridge
  const auto start = Clock::now();
  Probes probes(count, start);
  FloodClock clock{probes.flood_until(), start};

  while (!probes.all_in()) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached in fairness");
    if (!clock.tick(now)) break;
    if (probes.due(now)) {
      write_seq(std::span(probe).subspan(PORT_PREFIX), probes.take(now));
      s.bridge.queue_binary(probe);
    }
    if (auto flushed = flush(s); !flushed) return std::unexpected(flushed.error());
    if (clock.flooding) {
      for (std::size_t i = 0; i < CLIENT_BURST && s.client.send(flood); ++i) ++probes.delays.flood_sent;
    }

    const Ready ready = wait(s, clock.flooding ? milliseconds(0) : probes.until_next(Clock::now()));
    // The bridge reads all it is sent, so the shim never waits to write.
    if (ready.bridge) {
      auto frames = s.bridge.pump([&](std::span<const std::uint8_t> payload) {
        if (seq_of_frame(payload) == FLOOD_SEQ) ++arrived;
      });
      if (!frames) return std::unexpected(frames.error());
    }
    if (ready.client) {
      for (std::size_t i = 0; i < CLIENT_READS; ++i) {
        const long n = s.client.receive(in);
        if (n < 0) break;
        probes.arrived(read_seq(std::span(in).first(static_cast<std::size_t>(n))), Clock::now(), clock.flooding);
      }
    }
  }
  probes.delays.flood_seconds = clock.seconds(Clock::now());
  probes.delays.flood_arrived = arrived;
  return probes.delays;
}

// Lets the shim work off what a flood left in the buffers, so that the next
// direction's probes do not queue behind it.
std::expected<void, std::string> settle(Session& s) {
  std::vector<std::uint8_t> in(65536);
  const auto limit = Clock::now() + std::chrono::seconds(30);
  auto quiet_since = Clock::now();
  while (Clock::now() - quiet_since < milliseconds(300)) {
    if (Clock::now() > std::min(limit, s.deadline))
      return std::unexpected("the shim was still busy long after a flood");
    if (auto flushed = flush(s); !flushed) return std::unexpected(flushed.error());
    const Ready ready = wait(s, milliseconds(50));
    bool busy = s.bridge.output_pending();
    if (ready.bridge) {
      auto frames = s.bridge.pump([](std::span<const std::uint8_t>) {});
      if (!frames) return std::unexpected(frames.error());
      busy = busy || *frames > 0;
    }
    if (ready.client) {
      for (std::size_t i = 0; i < CLIENT_READS && s.client.receive(in) >= 0; ++i) busy = true;
    }
    if (busy) quiet_since = Clock::now();
  }
  return {};
}

}  // namespace

namespace {

// Client → bridge probes while `refill` keeps the bridge sending what
// carries nothing for the client: it adds a batch and returns how much.
template <class Refill>
// `read_every`: the bridge reads no more often than that (0: whenever its
// socket is readable).
std::expected<EndlessMessageResult, std::string> probe_while_streaming(Session& s, std::size_t count, Refill refill,
                                                                       milliseconds read_every = milliseconds(0)) {
  EndlessMessageResult result;
  result.probe_every = ENDLESS_PROBE_EVERY;
  std::vector<std::uint8_t> probe(s.size);
  s.bridge.set_send_buffer(4 << 20);
  const auto start = Clock::now();
  Probes probes(count, start, ENDLESS_PROBE_EVERY);
  FloodClock clock{probes.flood_until(STREAM_PAST_LAST_PROBE), start};
  auto last_read = start;

  while (!probes.all_in()) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached while the bridge streamed");
    if (!clock.tick(now)) break;
    if (probes.due(now)) {
      write_seq(probe, probes.take(now));
      s.client.send(probe);
    }
    if (clock.flooding && !s.bridge.output_pending()) {
      auto added = refill();
      if (!added) return std::unexpected(added.error());
      probes.delays.flood_sent += *added;
    }
    if (auto flushed = flush(s); !flushed) return std::unexpected(flushed.error());

    // Once a batch is all written the next one goes at once.
    const bool again = clock.flooding && !s.bridge.output_pending();
    const Ready ready = wait(s, again ? milliseconds(0) : probes.until_next(Clock::now()), false);
    const bool may_read = read_every.count() == 0 || Clock::now() - last_read >= read_every;
    if (ready.bridge && may_read) {
      last_read = Clock::now();
      auto frames = s.bridge.pump([&](std::span<const std::uint8_t> payload) {
        probes.arrived(seq_of_frame(payload), Clock::now(), clock.flooding);
      });
      if (!frames) return std::unexpected(frames.error());
    } else if (ready.bridge && !s.bridge.output_pending()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  probes.delays.flood_seconds = clock.seconds(Clock::now());
  result.to_bridge = std::move(probes.delays);
  return result;
}

}  // namespace

std::expected<EndlessMessageResult, std::string> run_endless_message(Session& s, std::size_t count) {
  // The message is never ended: the close that follows the run comes in the middle of it.
  s.bridge.queue_fragment(0x2, stamped(s, FLOOD_SEQ), false);
  return probe_while_streaming(s, count, [&]() -> std::expected<std::size_t, std::string> {
    s.bridge.queue_empty_continuations(STREAM_BATCH);
    return STREAM_BATCH;
  });
}

std::expected<EndlessMessageResult, std::string> run_key_update_flood(Session& s, std::size_t count) {
  s.bridge.set_receive_buffer(SLOW_READ_BUFFER);
  auto result = probe_while_streaming(
      s, count, [&] { return s.bridge.send_key_updates(KEY_UPDATE_BATCH); }, SLOW_READ_EVERY);
  if (result) {
    result->stream = "TLS key updates that ask for one back";
    result->unit = "key updates";
  }
  return result;
}

std::expected<FairnessResult, std::string> run_fairness(Session& s, std::size_t probes) {
  FairnessResult result;
  result.probe_every = PROBE_EVERY;
  auto to_bridge = probe_to_bridge(s, probes);
  if (!to_bridge) return std::unexpected(to_bridge.error());
  result.to_bridge = std::move(*to_bridge);
  if (auto settled = settle(s); !settled) return std::unexpected(settled.error());
  auto to_client = probe_to_client(s, probes);
  if (!to_client) return std::unexpected(to_client.error());
  result.to_client = std::move(*to_client);
  return result;
}

}  // namespace relaybench
