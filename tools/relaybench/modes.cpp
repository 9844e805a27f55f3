/*
 * Sends numbered datagrams through the shim, playing the client socket and the bridge connection
 * in one thread, and measures what arrives. A phase runs either one probe at a time or a window of
 * datagrams in flight; both loops send, flush the bridge, wait in poll and drain whichever end is
 * ready. Sequence numbers come from the session and run on across phases, so a straggler from an
 * earlier phase is not counted as an arrival in a later one.
 */
#include "modes.hpp"

#include <poll.h>

#include <algorithm>
#include <array>

namespace relaybench {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t PORT_PREFIX = 2;
constexpr milliseconds SAMPLE_EVERY{100};

// Which sequence numbers of a phase have arrived, each counted once.
class Arrivals {
 public:
  Arrivals(std::uint64_t first, std::size_t count) : first_(first), seen_(count, false) {}
  // The lower bound is tested first because the unsigned subtraction would wrap. With first_ 100
  // and 64 numbers, 100 to 163 are accepted once each; 99, 164 and a second 120 return false and
  // leave the count alone.
  bool mark(std::uint64_t seq) {
    if (seq < first_ || seq - first_ >= seen_.size() || seen_[seq - first_]) return false;
    seen_[seq - first_] = true;
    ++count_;
    return true;
  }
  [[nodiscard]] std::size_t count() const { return count_; }

 private:
  std::uint64_t first_;
  std::vector<bool> seen_;
  std::size_t count_ = 0;
};

struct Ready {
  bool client = false;
  bool bridge = false;
};

// Waits at most `wait` for either end to have input (or the bridge room
// for its pending output).
Ready wait_for_input(Session& s, milliseconds wait) {
  std::array<pollfd, 2> fds{{{s.client.fd(), POLLIN, 0},
                             {s.bridge.fd(), static_cast<short>(POLLIN | (s.bridge.output_pending() ? POLLOUT : 0)), 0}}};
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  sample_rss(s);
  Ready ready;
  if (n <= 0) return ready;
  ready.client = (fds[0].revents & (POLLIN | POLLERR)) != 0;
  ready.bridge = (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  if ((fds[1].revents & POLLOUT) != 0) ready.bridge = true;
  return ready;
}

std::expected<void, std::string> flush(Session& s) {
  if (!s.bridge.output_pending()) return {};
  // A partial write is not an error: what remains stays pending, and the next wait_for_input polls
  // for room to write it.
  auto done = s.bridge.flush();
  if (!done) return std::unexpected(done.error());
  return {};
}

std::uint64_t seq_of_frame(std::span<const std::uint8_t> payload) {
  return payload.size() < PORT_PREFIX ? ~0ull : read_seq(payload.subspan(PORT_PREFIX));
}

std::expected<PhaseResult, std::string> run_rtt(Session& s, std::size_t count) {
  PhaseResult result;
  std::vector<std::uint8_t> datagram(s.size);
  std::vector<std::uint8_t> in(65536);
  result.rtt_us.reserve(count);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (Clock::now() > s.deadline) return std::unexpected("time limit reached in rtt");
    const std::uint64_t seq = s.next_seq++;
    write_seq(datagram, seq);
    const auto t0 = Clock::now();
    s.client.send(datagram);
    ++result.sent;
    bool at_bridge = false;
    bool back = false;
    while (!back && Clock::now() - t0 < s.stall) {
      const Ready ready = wait_for_input(s, milliseconds(100));
      if (ready.bridge) {
        auto frames = s.bridge.pump([&](std::span<const std::uint8_t> payload) {
          // The whole payload goes back, port prefix included. A late frame of an earlier probe is
          // echoed too, but its number differs, so it does not count for this one.
          at_bridge = at_bridge || seq_of_frame(payload) == seq;
          s.bridge.queue_binary(payload);
        });
        if (!frames) return std::unexpected(frames.error());
        if (auto flushed = flush(s); !flushed) return std::unexpected(flushed.error());
      }
      if (ready.client) {
        for (long n; (n = s.client.receive(in)) >= 0;) {
          if (read_seq(std::span(in).first(static_cast<std::size_t>(n))) == seq) back = true;
        }
      }
    }
    if (back) {
      const auto t1 = Clock::now();
      result.rtt_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      ++result.arrived;
    }
    result.relayed += (at_bridge ? 1 : 0) + (back ? 1 : 0);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// flood, flood_back and echo: keep `window` datagrams in flight.
std::expected<PhaseResult, std::string> run_windowed(Session& s, Mode mode, std::size_t count) {
  PhaseResult result;
  const std::uint64_t first_seq = s.next_seq;
  s.next_seq += count;
  Arrivals arrivals(first_seq, count);
  std::size_t written_off = 0;
  std::size_t at_bridge = 0;

  std::vector<std::uint8_t> out(PORT_PREFIX + s.size);  // port prefix, then the datagram
  out[0] = static_cast<std::uint8_t>(s.ports.ace_world >> 8);
  out[1] = static_cast<std::uint8_t>(s.ports.ace_world & 0xFF);
  std::vector<std::uint8_t> in(65536);
  const bool from_bridge = mode == Mode::flood_back;

  const auto start = Clock::now();
  auto last_progress = start;
  auto last_arrival = start;
  // Stragglers that were already written off can push settled above sent: 64 sent, 60 arrived and
  // 4 written off, then one late arrival makes 65. The comparison yields 0 there, where the
  // unsigned difference would wrap and close the window.
  const auto in_flight = [&] {
    const std::size_t settled = arrivals.count() + written_off;
    return result.sent > settled ? result.sent - settled : 0;
  };

  while (arrivals.count() + written_off < count) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached in " + std::string(mode_name(mode)));

    bool sent_any = false;
    while (result.sent < count && in_flight() < s.window) {
      auto datagram = std::span(out).subspan(PORT_PREFIX);
      write_seq(datagram, first_seq + result.sent);
      if (from_bridge) {
        s.bridge.queue_binary(out);
      } else if (!s.client.send(datagram)) {
        // sent has not advanced, so the next round tries the same sequence number again.
        break;
      }
      ++result.sent;
      sent_any = true;
    }
    if (auto flushed = flush(s); !flushed) return std::unexpected(flushed.error());

    // After a send, poll returns at once so that the window refills without delay. Otherwise the
    // 50 ms cap bounds how late the deadline and stall checks run.
    const Ready ready = wait_for_input(s, sent_any ? milliseconds(0) : milliseconds(50));
    bool progress = false;
    if (ready.bridge) {
      auto frames = s.bridge.pump([&](std::span<const std::uint8_t> payload) {
        ++at_bridge;
        if (mode == Mode::echo) s.bridge.queue_binary(payload);
        if (mode == Mode::flood && arrivals.mark(seq_of_frame(payload))) last_arrival = Clock::now();
      });
      if (!frames) return std::unexpected(frames.error());
      progress = *frames > 0;
      if (auto flushed = flush(s); !flushed) return std::unexpected(flushed.error());
    }
    if (ready.client) {
      for (long n; (n = s.client.receive(in)) >= 0;) {
        ++result.relayed;
        if (arrivals.mark(read_seq(std::span(in).first(static_cast<std::size_t>(n))))) {
          last_arrival = Clock::now();
          progress = true;
        }
      }
    }
    if (progress || sent_any) {
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > s.stall) {
      // Assigned, not added, because the difference covers all losses so far: 200 sent with 190
      // arrived gives 10, and a later stall at 300 sent and 285 arrived gives 15, not 25.
      // in_flight then drops to 0 and the window reopens.
      written_off = result.sent - arrivals.count();
      last_progress = Clock::now();
    }
  }
  // In flood_back the bridge is the sender, so the client's receipts are the whole count. An
  // echoed datagram counts twice, once per direction.
  if (mode != Mode::flood_back) result.relayed += at_bridge;
  result.arrived = arrivals.count();
  // Ending at the last arrival keeps a closing stall wait out of the time; with no arrivals this
  // is 0.
  result.seconds = std::chrono::duration<double>(last_arrival - start).count();
  return result;
}

}  // namespace

void sample_rss(Session& s) {
  if (!s.sampling) return;
  const auto now = Clock::now();
  if (now < s.next_sample) return;
  // Counted from now, not from the previous due time, so a long gap yields one sample and no burst
  // to catch up.
  s.next_sample = now + SAMPLE_EVERY;
  s.rss_samples.emplace_back(std::chrono::duration<double>(now - s.sampling_since).count(), s.shim.rss_kib());
}

std::expected<Mode, std::string> parse_mode(std::string_view name) {
  // Names are compared through mode_name, so a new mode needs an entry in this list, in that
  // switch and in the error text below.
  for (Mode m : {Mode::rtt, Mode::flood, Mode::flood_back, Mode::echo, Mode::fairness, Mode::ping_flood,
                 Mode::big_message, Mode::endless_message, Mode::key_update_flood, Mode::soak}) {
    if (mode_name(m) == name) return m;
  }
  return std::unexpected("unknown mode " + std::string(name) +
                         " (rtt, flood, flood-back, echo, fairness, ping-flood, big-message, endless-message, key-update-flood, soak)");
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::rtt: return "rtt";
    case Mode::flood: return "flood";
    case Mode::flood_back: return "flood-back";
    case Mode::echo: return "echo";
    case Mode::fairness: return "fairness";
    case Mode::ping_flood: return "ping-flood";
    case Mode::big_message: return "big-message";
    case Mode::endless_message: return "endless-message";
    case Mode::key_update_flood: return "key-update-flood";
    case Mode::soak: return "soak";
  }
  return "?";
}

std::expected<void, std::string> prime(Session& s) {
  std::vector<std::uint8_t> datagram(s.size);
  write_seq(datagram, ~0ull);
  // Up to 50 tries of about 200 ms each, so roughly 10 s unless the deadline comes first. Any
  // frame at the bridge ends the wait, whatever its number.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Clock::now() > s.deadline) break;
    s.client.send(datagram);
    const auto sent_at = Clock::now();
    while (Clock::now() - sent_at < milliseconds(200)) {
      if (!wait_for_input(s, milliseconds(50)).bridge) continue;
      bool seen = false;
      auto frames = s.bridge.pump([&](std::span<const std::uint8_t>) { seen = true; });
      if (!frames) return std::unexpected(frames.error());
      if (seen) return {};
    }
  }
  return std::unexpected("the first datagram never reached the bridge");
}

std::expected<PhaseResult, std::string> run_phase(Session& s, Mode mode, std::size_t count) {
  if (mode == Mode::rtt) return run_rtt(s, count);
  // run_windowed would treat these as sends from the client whose arrivals are not marked
  // anywhere, and would write every datagram off.
  if (mode == Mode::fairness || mode == Mode::ping_flood || mode == Mode::big_message ||
      mode == Mode::endless_message || mode == Mode::key_update_flood || mode == Mode::soak)
    return std::unexpected(std::string(mode_name(mode)) + " has no phase of counted datagrams");
  return run_windowed(s, mode, count);
}

int close_bridge(Session& s, std::chrono::milliseconds timeout) {
  s.bridge.queue_close();
  // At most 100 waits of 10 ms, about a second, to get the close frame out. A failed flush ends
  // the loop, and the exit status is still collected.
  for (int i = 0; i < 100 && s.bridge.output_pending(); ++i) {
    if (!s.bridge.flush()) break;
    if (s.bridge.output_pending()) wait_for_input(s, milliseconds(10));
  }
  return s.shim.wait_exit(timeout);
}

}  // namespace relaybench
