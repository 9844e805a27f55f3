// The sending side of Protocol: messages and automatic replies framed onto
// the output buffer, and the one reply slot. The receiving side, which
// queues the replies, is in protocol.cpp.

#include "ws/protocol.hpp"

#include "ws/opcodes.hpp"

#include <algorithm>
#include <cstring>

namespace tandrel::ws {

namespace {

std::uint8_t opcode_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::text: return OP_TEXT;
    case MessageKind::binary: return OP_BINARY;
    case MessageKind::ping: return OP_PING;
    case MessageKind::pong: return OP_PONG;
    case MessageKind::close: return OP_CLOSE;
  }
  return OP_BINARY;
}

// Copies `n` bytes from `from` to `to`, XORed with the 4-byte key: sixteen
// bytes at a time (a vector register where the target has one), then four,
// then single bytes. Every step starts at a multiple of four, where the key
// starts again.
void copy_masked(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& mask) {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  Block key16;
  for (std::size_t k = 0; k < 16; k += 4) std::memcpy(reinterpret_cast<std::uint8_t*>(&key16) + k, mask.data(), 4);
  std::uint32_t key4 = 0;
  std::memcpy(&key4, mask.data(), 4);

  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Block block;
    std::memcpy(&block, from + i, 16);
    block ^= key16;
    std::memcpy(to + i, &block, 16);
  }
  for (; i + 4 <= n; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, from + i, 4);
    word ^= key4;
    std::memcpy(to + i, &word, 4);
  }
  for (; i < n; ++i) to[i] = from[i] ^ mask[i & 3];
}

}  // namespace

void Protocol::queue_reply(ReplyKind kind, std::span<const std::uint8_t> payload) {
  // A peer that pings faster than the socket drains gets one pong, the
  // newest, rather than a backlog.
  withdraw_reply();
  // A waiting close reply is final; anything else gives way to the newer.
  if (reply_kind_ == ReplyKind::close) return;
  reply_kind_ = kind;
  reply_length_ = payload.size();
  std::copy(payload.begin(), payload.end(), reply_payload_.begin());
}

void Protocol::withdraw_reply() {
  // Only the last reply taken can be unstarted (the writer consumes from the
  // front, and send() withdraws before it appends), and only while the slot
  // is empty (a reply queued meanwhile would have withdrawn it).
  if (reply_end_ == 0 || reply_kind_ != ReplyKind::none) return;
  if (reply_end_ != output_end_ || output_pos_ > reply_start_) return;
  output_end_ = reply_start_;
  if (output_pos_ == output_end_) output_pos_ = output_end_ = 0;
  // What is left of replies is the earlier one, which the writer started on
  // (so its start, wherever it was, lies behind output_pos_).
  reply_end_ = earlier_reply_end_;
  earlier_reply_end_ = 0;
  reply_start_ = 0;
  reply_kind_ = output_reply_kind_;
}

std::size_t Protocol::append_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  if (output_pos_ == output_end_) output_pos_ = output_end_ = 0;
  const std::size_t start = output_end_;
  const std::size_t n = payload.size();
  const std::size_t extended = n <= 125 ? 0 : n <= 0xFFFF ? 2 : 8;
  const std::size_t size = 2 + extended + 4 + n;
  // The storage only grows, so a frame costs no zero-filling of its room.
  if (output_.size() < output_end_ + size) output_.resize(output_end_ + size);
  std::uint8_t* p = output_.data() + output_end_;
  output_end_ += size;

  *p++ = static_cast<std::uint8_t>(0x80 | opcode);
  if (extended == 0) {
    *p++ = static_cast<std::uint8_t>(0x80 | n);
  } else {
    *p++ = static_cast<std::uint8_t>(0x80 | (extended == 2 ? 126 : 127));
    for (std::size_t i = extended; i-- > 0;) *p++ = static_cast<std::uint8_t>(n >> (8 * i));
  }
  const std::array<std::uint8_t, 4> mask = masks_.next();
  std::memcpy(p, mask.data(), 4);
  p += 4;
  copy_masked(p, payload.data(), n, mask);
  return start;
}

Result<void> Protocol::send(MessageKind kind, std::span<const std::uint8_t> payload) {
  if (state_ == State::terminated) return std::unexpected(Error::use_after_close());
  if (state_ != State::active) return std::unexpected(Error::protocol(ProtocolError::send_after_closing));
  // The reply goes out behind the message, whichever came first.
  withdraw_reply();
  append_frame(opcode_of(kind), payload);
  if (kind == MessageKind::close) state_ = State::closed_by_us;
  take_reply();
  return {};
}

bool Protocol::reply_due() const {
  if (state_ == State::active) return reply_waiting() || reply_unwritten();
  // The rest of a pong the writer has started on still goes out.
  return reply_unwritten() && state_ != State::terminated;
}

bool Protocol::take_reply() {
  if (reply_kind_ == ReplyKind::none) return false;
  const std::uint8_t opcode = reply_kind_ == ReplyKind::pong ? OP_PONG : OP_CLOSE;
  earlier_reply_end_ = reply_end_;
  reply_start_ = append_frame(opcode, std::span<const std::uint8_t>(reply_payload_.data(), reply_length_));
  reply_end_ = output_end_;
  output_reply_kind_ = reply_kind_;
  reply_kind_ = ReplyKind::none;
  return true;
}

std::span<const std::uint8_t> Protocol::output() const {
  return {output_.data() + output_pos_, output_end_ - output_pos_};
}

void Protocol::consume_output(std::size_t n) {
  output_pos_ += std::min(n, output_end_ - output_pos_);
  if (reply_end_ != 0 && output_pos_ >= earlier_reply_end_) {
    earlier_reply_end_ = 0;
    if (output_pos_ >= reply_end_) reply_end_ = 0;
  }
  if (output_pos_ == output_end_) output_pos_ = output_end_ = 0;
}

}  // namespace tandrel::ws
