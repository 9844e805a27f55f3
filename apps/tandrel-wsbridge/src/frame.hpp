#pragma once
// The relay frame: one binary WebSocket message holding a 2-byte big-endian
// ACE port followed by one UDP datagram.

#include "diag/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tandrel_wsbridge::frame {

// Largest datagram a frame may carry.
inline constexpr std::size_t MAX_PACKET_BYTES = 4096;
// The big-endian ACE port in front of the datagram.
inline constexpr std::size_t PORT_PREFIX_BYTES = 2;
inline constexpr std::size_t MAX_FRAME_BYTES = PORT_PREFIX_BYTES + MAX_PACKET_BYTES;

struct Decoded {
  std::uint16_t port = 0;
  // Points into the frame given to decode_frame; valid only while it lives.
  std::span<const std::uint8_t> payload;
};

// A new buffer of exactly payload.size() + 2 bytes; fails for a payload
// above MAX_PACKET_BYTES before allocating anything.
tandrel::diag::Result<std::vector<std::uint8_t>> encode_frame(std::uint16_t port,
                                                              std::span<const std::uint8_t> payload);

// Port and a view of the payload; copies and allocates nothing.
tandrel::diag::Result<Decoded> decode_frame(std::span<const std::uint8_t> frame);
// The same for a frame of `size` bytes of which only the first were kept
// (a longer message than a frame may be is not held whole): refused as the
// whole frame would be.
tandrel::diag::Result<Decoded> decode_frame(std::span<const std::uint8_t> kept, std::size_t size);

// For the hot path, where the datagram was received at byte
// PORT_PREFIX_BYTES of `frame`: writes the port into bytes 0 and 1.
// `frame` must hold at least PORT_PREFIX_BYTES bytes.
void stamp_port(std::span<std::uint8_t> frame, std::uint16_t port);

}  // namespace tandrel_wsbridge::frame
