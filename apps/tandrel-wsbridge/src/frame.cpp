/*
 * Converts between a port plus datagram and the bytes of one WebSocket message, reporting size
 * violations as error results. Both directions apply the same payload limit, so a frame that
 * decodes can also be encoded again.
 */
#include "frame.hpp"

#include <fmt/format.h>

#include <cassert>

namespace tandrel_wsbridge::frame {

using tandrel::diag::fail;
using tandrel::diag::Result;

void stamp_port(std::span<std::uint8_t> frame, std::uint16_t port) {
  assert(frame.size() >= PORT_PREFIX_BYTES);
  // Port 9001 is 0x2329, so byte 0 becomes 0x23 and byte 1 becomes 0x29.
  frame[0] = static_cast<std::uint8_t>(port >> 8);
  frame[1] = static_cast<std::uint8_t>(port & 0xff);
}

Result<std::vector<std::uint8_t>> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_PACKET_BYTES)
    return fail(fmt::format("udp datagram {} bytes exceeds MAX_PACKET_BYTES={}", payload.size(), MAX_PACKET_BYTES));
  // One allocation of exactly the frame's size.
  std::vector<std::uint8_t> frame;
  frame.reserve(PORT_PREFIX_BYTES + payload.size());
  // These two bytes must exist before stamp_port writes them; the insert then fits the reserved
  // capacity.
  frame.resize(PORT_PREFIX_BYTES);
  stamp_port(frame, port);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Result<Decoded> decode_frame(std::span<const std::uint8_t> frame) { return decode_frame(frame, frame.size()); }

Result<Decoded> decode_frame(std::span<const std::uint8_t> frame, std::size_t size) {
  // Must come first: the subtraction below is unsigned and would wrap for a size of 0 or 1.
  if (size < PORT_PREFIX_BYTES)
    return fail(fmt::format("ws frame too short: {} bytes (need at least {} for port prefix)", size,
                            PORT_PREFIX_BYTES));
  const std::size_t payload_len = size - PORT_PREFIX_BYTES;
  if (payload_len > MAX_PACKET_BYTES)
    return fail(fmt::format("ws frame payload {} bytes exceeds MAX_PACKET_BYTES={}", payload_len, MAX_PACKET_BYTES));
  // Whatever passed the size tests was kept whole.
  assert(frame.size() == size);
  const auto port = static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
  return Decoded{port, frame.subspan(PORT_PREFIX_BYTES)};
}

}  // namespace tandrel_wsbridge::frame
