#include "shim/forward.hpp"

namespace tandrel_wsbridge::shim {

Error torn_down() { return Error("relay half cancelled"); }

namespace detail {

// Out of line so that the hot loop carries only the level test.
void warn_oversized(const udp::endpoint& from, std::uint16_t ace_port) {
  WSSHIM_LOG(warn, LOG_TARGET, "dropping udp datagram of more than {} bytes from {} via :{}", frame::MAX_PACKET_BYTES,
             endpoint_text(from), ace_port);
}

void trace_udp_to_ws(std::size_t size, const udp::endpoint& from, std::uint16_t ace_port) {
  WSSHIM_LOG(trace, LOG_TARGET, "udp→ws {} bytes ← {} via :{}", size, endpoint_text(from), ace_port);
}

void warn_no_source(std::uint16_t port, std::size_t size) {
  WSSHIM_LOG(warn, LOG_TARGET, "dropping ws frame port={} ({} bytes): no tandrel udp source seen yet", port, size);
}

void trace_ws_to_udp(std::size_t size, const udp::endpoint& to, std::uint16_t port) {
  WSSHIM_LOG(trace, LOG_TARGET, "ws→udp {} bytes → {} via :{}", size, endpoint_text(to), port);
}

}  // namespace detail
}  // namespace tandrel_wsbridge::shim
