// big-message: after the hello the bridge sends one binary message far
// longer than a relay frame, in fragments without FIN, then a ping. Once
// the pong is back the shim has read every fragment, so its VmHWM shows
// what it kept of them. The final empty fragment then ends the message,
// which the shim must refuse, ending with status 1.

#include "modes.hpp"

#include <poll.h>

namespace relaybench {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t FRAGMENT_BYTES = 4u << 20;
// Without the shim taking anything for this long, it counts as having stopped reading.
constexpr milliseconds NO_PROGRESS{5000};
constexpr std::uint64_t PING_MARK = 0x6567617373656dULL;

// Waits for input and, when output is pending, for room to write; true when either came.
bool wait(Session& s, milliseconds timeout) {
  const short events = static_cast<short>(POLLIN | (s.bridge.output_pending() ? POLLOUT : 0));
  pollfd p{s.bridge.fd(), events, 0};
  const bool ready = ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  sample_rss(s);
  return ready;
}

}  // namespace

std::expected<BigMessageResult, std::string> run_big_message(Session& s, std::size_t fragments) {
  BigMessageResult r;
  if (fragments == 0) return std::unexpected("big-message needs at least one fragment");
  r.fragment_bytes = FRAGMENT_BYTES;
  // Starts as a frame for the world port would, so only its length is wrong.
  std::vector<std::uint8_t> fragment(FRAGMENT_BYTES);
  fragment[0] = static_cast<std::uint8_t>(s.ports.ace_world >> 8);
  fragment[1] = static_cast<std::uint8_t>(s.ports.ace_world & 0xFF);
  std::vector<std::uint8_t> ping(sizeof PING_MARK);
  write_seq(ping, PING_MARK);
  r.peak_before_kib = s.shim.peak_rss_kib();

  const auto start = Clock::now();
  auto last_progress = start;
  bool pinged = false;
  bool ponged = false;
  while (!ponged) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached in big-message");
    if (now - last_progress > NO_PROGRESS)
      return std::unexpected(r.fragments < fragments || !pinged ? "the shim stopped reading the message"
                                                                : "no pong came for the ping after the message");
    if (!s.bridge.output_pending()) {
      if (r.fragments < fragments) {
        s.bridge.queue_fragment(r.fragments == 0 ? 0x2 : 0x0, fragment, false);
        if (r.fragments == 0) fragment[0] = fragment[1] = 0;
        ++r.fragments;
        r.message_bytes += FRAGMENT_BYTES;
      } else if (!pinged) {
        s.bridge.queue_ping(ping);
        pinged = true;
      }
    }
    auto done = s.bridge.flush();
    if (!done) return std::unexpected(done.error());
    if (*done && !pinged) {
      last_progress = Clock::now();
      continue;  // the next fragment goes at once
    }
    if (wait(s, milliseconds(50))) last_progress = Clock::now();
    auto frames = s.bridge.pump_frames([&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
      if (opcode == 0xA && read_seq(payload) == PING_MARK) ponged = true;
    });
    if (!frames) return std::unexpected(frames.error());
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_after_kib = s.shim.peak_rss_kib();
  return r;
}

int end_big_message(Session& s, std::chrono::milliseconds timeout) {
  s.bridge.queue_fragment(0x0, {}, true);
  for (int i = 0; i < 100 && s.bridge.output_pending(); ++i) {
    if (!s.bridge.flush()) break;
    if (s.bridge.output_pending()) wait(s, milliseconds(10));
  }
  return s.shim.wait_exit(timeout);
}

}  // namespace relaybench
