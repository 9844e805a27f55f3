// ping-flood: the bridge sends many pings and reads nothing, so the shim's
// pongs cannot be written. What the shim holds for them shows in its RSS
// once it has read every ping. Then the bridge reads again, and the last
// pong must answer the last ping.

#include "modes.hpp"

#include <poll.h>

#include <algorithm>
#include <optional>

namespace relaybench {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t BATCH = 1024;  // pings queued at once
// Without the shim taking anything for this long, it counts as having stopped reading.
constexpr milliseconds NO_PROGRESS{3000};

// Waits for room to write (when output is pending) and, with `read`, for
// input; true when either came.
bool wait(Session& s, bool read, milliseconds timeout) {
  const short events = static_cast<short>((read ? POLLIN : 0) | (s.bridge.output_pending() ? POLLOUT : 0));
  pollfd p{s.bridge.fd(), events, 0};
  const bool ready = ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  sample_rss(s);
  return ready;
}

}  // namespace

std::expected<PingFloodResult, std::string> run_ping_flood(Session& s, std::size_t pings) {
  PingFloodResult r;
  if (pings == 0) return std::unexpected("ping-flood needs at least one ping");
  r.ping_bytes = std::clamp<std::size_t>(s.size, 8, 125);
  std::vector<std::uint8_t> ping(r.ping_bytes);
  r.rss_before_kib = s.shim.rss_kib();

  // Write every ping, or until the shim stops taking them.
  const auto start = Clock::now();
  auto last_progress = start;
  while (r.pings < pings || s.bridge.output_pending()) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached in ping-flood");
    if (now - last_progress > NO_PROGRESS) break;
    if (!s.bridge.output_pending()) {
      for (std::size_t i = 0; i < BATCH && r.pings < pings; ++i) {
        write_seq(ping, r.pings++);
        s.bridge.queue_ping(ping);
      }
    }
    auto done = s.bridge.flush();
    if (!done) return std::unexpected(done.error());
    if (*done || wait(s, false, milliseconds(50))) last_progress = Clock::now();
  }
  // Then until the shim has read them all, or has stopped reading.
  long last_unread = -1;
  while (!s.bridge.output_pending()) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached in ping-flood");
    const long unread = s.bridge.unread_by_shim();
    if (unread == 0) {
      r.all_read = true;
      break;
    }
    if (unread != last_unread) {
      last_unread = unread;
      last_progress = now;
    }
    if (now - last_progress > NO_PROGRESS) break;
    wait(s, false, milliseconds(10));
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.rss_after_kib = s.shim.rss_kib();

  // The bridge reads again; pending pings go on their way too.
  const std::uint64_t last_seq = r.pings - 1;
  std::optional<std::uint64_t> last_pong;
  auto quiet_since = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now > s.deadline) return std::unexpected("time limit reached in ping-flood");
    if (last_pong == last_seq && !s.bridge.output_pending()) break;
    if (now - quiet_since > NO_PROGRESS) break;
    if (s.bridge.output_pending()) {
      auto done = s.bridge.flush();
      if (!done) return std::unexpected(done.error());
    }
    wait(s, true, milliseconds(50));
    auto frames = s.bridge.pump_frames([&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
      if (opcode != 0xA) return;
      ++r.pongs;
      r.pong_bytes += payload.size();
      last_pong = read_seq(payload);
    });
    if (!frames) return std::unexpected(frames.error());
    if (*frames > 0) quiet_since = Clock::now();
  }
  r.latest_pong = last_pong == last_seq;
  return r;
}

}  // namespace relaybench
