/*
 * Builds the log lines and errors for the two relay loops in forward.hpp, keeping their formatting
 * out of the loops. A warning first asks its limiter through admitted(), and a held-back one
 * writes no line. The drop itself is the caller's: it moves on to the next item either way. The
 * error builders only return a value, which the loop then ends with.
 */
#include "shim/forward.hpp"

#include "diag/endpoint_text.hpp"

namespace tandrel_wsbridge::shim {

// The loops test for teardown before they look at a step's result, so a cancelled wait ends with
// this and not with a ws or udp error.
Error torn_down() { return Error("relay half cancelled"); }

namespace detail {

using tandrel::diag::endpoint_text;

static_assert(frame::MAX_PACKET_BYTES == 4096, "named in the text below");
const char* const OVERSIZED_WARNINGS = "dropping udp datagrams of more than 4096 bytes";
const char* const UNANSWERABLE_WARNINGS = "dropping udp datagrams from source port 0";
const char* const NO_SOURCE_WARNINGS = "dropping ws frames: no tandrel udp source seen yet";

namespace {

// The text to append when this warning may go out now; std::nullopt when
// it is held back (or warnings are off, when nothing needs counting).
std::optional<std::string> admitted(WarnLimiter& limiter) {
  if (!tandrel::diag::log::enabled(tandrel::diag::log::Level::warn)) return std::nullopt;
  return limiter.admit(WarnLimiter::Clock::now());
}

}  // namespace

// Out of line so that the hot loop carries only the level test.
void warn_oversized(WarnLimiter& limiter, const udp::endpoint& from, std::uint16_t ace_port) {
  // Tests the optional, not its text: an admitted warning with an empty suffix still goes out.
  if (auto suffix = admitted(limiter)) {
    WSSHIM_LOG(warn, LOG_TARGET, "dropping udp datagram of more than {} bytes from {} via :{}{}",
               frame::MAX_PACKET_BYTES, endpoint_text(from), ace_port, *suffix);
  }
}

void warn_unanswerable(WarnLimiter& limiter, const udp::endpoint& from, std::uint16_t ace_port) {
  if (auto suffix = admitted(limiter)) {
    WSSHIM_LOG(warn, LOG_TARGET, "dropping udp datagram from {} via :{}: source port 0 cannot be answered{}",
               endpoint_text(from), ace_port, *suffix);
  }
}

void trace_udp_to_ws(std::size_t size, const udp::endpoint& from, std::uint16_t ace_port) {
  WSSHIM_LOG(trace, LOG_TARGET, "udp→ws {} bytes ← {} via :{}", size, endpoint_text(from), ace_port);
}

// By now port has matched login or world, and size counts the decoded payload, not the whole ws
// frame.
void warn_no_source(WarnLimiter& limiter, std::uint16_t port, std::size_t size) {
  if (auto suffix = admitted(limiter)) {
    WSSHIM_LOG(warn, LOG_TARGET, "dropping ws frame port={} ({} bytes): no tandrel udp source seen yet{}", port, size,
               *suffix);
  }
}

void trace_ws_to_udp(std::size_t size, const udp::endpoint& to, std::uint16_t port) {
  WSSHIM_LOG(trace, LOG_TARGET, "ws→udp {} bytes → {} via :{}", size, endpoint_text(to), port);
}

// With login 9000 and world 9001, a frame for 9002 matches neither and ends the half.
Error not_on_allowlist(std::uint16_t port, std::uint16_t ace_login_port, std::uint16_t ace_world_port) {
  return Error(fmt::format("ws frame source port {} not on allowlist (login={}, world={})", port, ace_login_port,
                           ace_world_port));
}

Error udp_send_failed(const boost::system::error_code& error, const udp::endpoint& to, std::uint16_t port) {
  return tandrel::diag::os_error(error).context(fmt::format("udp send_to {} via :{}", endpoint_text(to), port));
}

// A datagram cannot be resumed, so 100 of 120 bytes sent is an error, not a cue to send the rest.
Error short_write(const udp::endpoint& to, std::size_t sent, std::size_t size) {
  return Error(fmt::format("short udp write to {}: {}/{} bytes", endpoint_text(to), sent, size));
}

}  // namespace detail
}  // namespace tandrel_wsbridge::shim
