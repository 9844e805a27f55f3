#pragma once
// The opcodes of a WebSocket frame (RFC 6455 section 5.2), which the
// receiving side (protocol.cpp) reads and the sending side
// (protocol_send.cpp) writes.

#include <cstdint>

namespace tandrel::ws {

inline constexpr std::uint8_t OP_CONTINUATION = 0x0;
inline constexpr std::uint8_t OP_TEXT = 0x1;
inline constexpr std::uint8_t OP_BINARY = 0x2;
inline constexpr std::uint8_t OP_CLOSE = 0x8;
inline constexpr std::uint8_t OP_PING = 0x9;
inline constexpr std::uint8_t OP_PONG = 0xA;

}  // namespace tandrel::ws
