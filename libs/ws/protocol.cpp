// The receiving side of Protocol: frame heads parsed, payloads gathered
// into messages, the rules of RFC 6455 checked, and the automatic replies
// queued. The sending side, which frames them, is in protocol_send.cpp.

#include "ws/protocol.hpp"

#include "ws/opcodes.hpp"
#include "ws/byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace tandrel::ws {

namespace {

constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;

bool reserved_opcode(std::uint8_t op) { return (op >= 0x3 && op <= 0x7) || op >= 0xB; }

// Codes an endpoint may put in a close frame (RFC 6455 section 7.4 and the
// IANA registry); 1005, 1006 and 1015 are for reporting only.
bool sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Room in `buffer` for `need` bytes of payload, of which the frame under
// way, starting at `frame_start`, fills up to `frame_end`. Doubling keeps
// the copying linear when a payload comes in many reads or fragments; the
// frame that starts the buffer stops at its own end, so its last growth
// (or its only one, when it came whole) lands exactly on its size; a later
// fragment, whose message may go on, stops at the most a message may hold.
void reserve_payload(std::vector<std::uint8_t>& buffer, std::size_t need, std::size_t frame_start,
                     std::size_t frame_end) {
  if (need <= buffer.capacity()) return;
  const std::size_t room = std::max(2 * need, READ_CHUNK);
  buffer.reserve(std::min(room, frame_start == 0 ? frame_end : MAX_MESSAGE_SIZE));
}

}  // namespace

bool Protocol::Utf8Check::feed(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (need == 0) {
      // Plain ASCII, a word at a time.
      while (i + 8 <= n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += 8;
      }
      if (i == n) break;
      const std::uint8_t b = p[i++];
      if (b < 0x80) continue;
      lo = 0x80;
      hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
      } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0;  // no overlong forms
      } else if (b == 0xED) {
        need = 2;
        hi = 0x9F;  // no surrogates
      } else if (b >= 0xE1 && b <= 0xEF) {
        need = 2;
      } else if (b == 0xF0) {
        need = 3;
        lo = 0x90;  // no overlong forms
      } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
      } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F;  // nothing above U+10FFFF
      } else {
        return false;
      }
    } else {
      const std::uint8_t b = p[i++];
      if (b < lo || b > hi) return false;
      --need;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  return true;
}

Protocol::Protocol(std::span<const std::uint8_t> leftover) { feed(leftover); }

void Protocol::compact_input() {
  if (input_pos_ == input_end_) {
    input_pos_ = input_end_ = 0;
  } else if (input_pos_ > 0 && input_pos_ >= input_end_ - input_pos_) {
    // Shift only once at least as much was parsed as is left, so that every
    // byte is moved a bounded number of times.
    std::memmove(input_.data(), input_.data() + input_pos_, input_end_ - input_pos_);
    input_end_ -= input_pos_;
    input_pos_ = 0;
  }
}

std::span<std::uint8_t> Protocol::input_room(std::size_t n) {
  compact_input();
  // The storage only grows, so a read costs no zero-filling of its room.
  if (input_.size() < input_end_ + n) input_.resize(input_end_ + n);
  return {input_.data() + input_end_, n};
}

void Protocol::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(input_room(bytes.size()).data(), bytes.data(), bytes.size());
  input_end_ += bytes.size();
}

std::span<std::uint8_t> Protocol::read_space(std::size_t n) { return input_room(n); }

void Protocol::commit(std::size_t n) { input_end_ = std::min(input_end_ + n, input_.size()); }

Result<std::optional<Protocol::FrameHead>> Protocol::parse_head() {
  const std::uint8_t* p = input_.data() + input_pos_;
  const std::size_t available = input_end_ - input_pos_;
  if (available < 2) return std::nullopt;

  FrameHead head;
  head.fin = (p[0] & 0x80) != 0;
  head.rsv = static_cast<std::uint8_t>((p[0] >> 4) & 0x7);
  head.opcode = p[0] & 0x0F;
  if (reserved_opcode(head.opcode))
    return std::unexpected(Error::protocol(ProtocolError::invalid_opcode, std::to_string(head.opcode)));
  head.masked = (p[1] & 0x80) != 0;

  const std::uint8_t short_length = p[1] & 0x7F;
  const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  if (available < 2 + extended) return std::nullopt;
  if (extended == 0) {
    head.length = short_length;
  } else {
    for (std::size_t i = 0; i < extended; ++i) head.length = (head.length << 8) | p[2 + i];
  }
  // Refused before a byte of the payload is read or a buffer is made.
  if (head.length > MAX_FRAME_PAYLOAD)
    return std::unexpected(Error::message_too_long(head.length, MAX_FRAME_PAYLOAD));

  const std::size_t head_size = 2 + extended + (head.masked ? 4 : 0);
  if (available < head_size) return std::nullopt;
  input_pos_ += head_size;
  return head;
}

std::optional<Protocol::WholeFrame> Protocol::whole_binary_frame() const {
  // Within a fragmented message, or after the peer's close, a binary frame
  // is refused: the long way says how.
  if (partial_kind_ || close_received_) return std::nullopt;
  const std::uint8_t* p = input_.data() + input_pos_;
  const std::size_t available = input_end_ - input_pos_;
  // FIN, no reserved bits, binary; then unmasked, with a 7- or 16-bit length.
  if (available < 2 || p[0] != (0x80 | OP_BINARY) || p[1] > 126) return std::nullopt;
  WholeFrame whole{2, p[1]};
  if (whole.length == 126) {
    if (available < 4) return std::nullopt;
    whole = {4, static_cast<std::size_t>(p[2] << 8 | p[3])};
  }
  // No frame of this size is over the message limits; one over the kept
  // limit leaves a part behind, which the long way counts.
  static_assert(0xFFFF <= MAX_FRAME_PAYLOAD);
  if (available - whole.head < whole.length || whole.length > keep_binary_) return std::nullopt;
  return whole;
}

Result<std::optional<Message>> Protocol::poll() {
  if (state_ == State::terminated) return std::unexpected(Error::use_after_close());
  for (;;) {
    if (!head_) {
      if (const auto whole = whole_binary_frame()) {
        // What the long way would hand out for it, one allocation of its
        // size included, with none of the state a frame under way needs.
        const std::uint8_t* payload = input_.data() + input_pos_ + whole->head;
        Result<std::optional<Message>> result{std::in_place, std::in_place};
        (*result)->kind = MessageKind::binary;
        (*result)->data.assign(payload, payload + whole->length);
        input_pos_ += whole->head + whole->length;
        return result;
      }
      auto head = parse_head();
      if (!head) {
        state_ = State::terminated;
        return std::unexpected(std::move(head.error()));
      }
      if (!*head) return std::nullopt;
      head_ = **head;
      start_payload();
    }
    if (!take_payload()) return std::nullopt;

    const FrameHead head = *head_;
    head_.reset();
    auto result = finish_frame(head);
    if (!result) {
      state_ = State::terminated;
      return result;
    }
    if (*result) return result;
    // A fragment that does not end its message: go on with the next frame.
  }
}

void Protocol::start_payload() {
  const FrameHead& head = *head_;
  const bool control = (head.opcode & 0x8) != 0;
  // A data frame continues the message under way or starts one; the two
  // that do neither are refused once they are in.
  const bool out_of_place = head.opcode == OP_CONTINUATION ? !partial_kind_ : !control && partial_kind_;
  const MessageKind kind =
      partial_kind_ ? *partial_kind_ : (head.opcode == OP_TEXT ? MessageKind::text : MessageKind::binary);

  payload_.clear();
  frame_read_ = 0;
  frame_start_ = frame_buffer().size();
  message_before_ = control ? 0 : partial_.size() + partial_dropped_;
  // A payload that is sure to be refused once it is in (by its size, or by
  // a rule checked at the frame's end) is counted, not kept: the refusal
  // still waits for it, in its place among the other checks.
  const std::size_t most = control ? MAX_CONTROL_PAYLOAD : MAX_MESSAGE_SIZE - message_before_;
  skipping_ = head.length > most || close_received_ || head.rsv != 0 || head.masked || out_of_place ||
              (control && !head.fin);
  check_utf8_ = !skipping_ && !control && kind == MessageKind::text;
  const std::size_t keep = control ? MAX_CONTROL_PAYLOAD : kind == MessageKind::text ? keep_text_ : keep_binary_;
  frame_keep_ = skipping_ ? 0 : std::min(static_cast<std::size_t>(head.length), keep - std::min(keep, frame_start_));
}

bool Protocol::take_payload() {
  const std::size_t length = static_cast<std::size_t>(head_->length);
  const std::size_t taken = std::min(length - frame_read_, input_end_ - input_pos_);
  const std::uint8_t* from = input_.data() + input_pos_;
  if (check_utf8_ && utf8_ok_) utf8_ok_ = utf8_.feed({from, taken});
  // The first frame_keep_ bytes are kept. Storage is made for the bytes at
  // hand only: a head alone costs none.
  const std::size_t kept = std::min(frame_read_ + taken, frame_keep_) - std::min(frame_read_, frame_keep_);
  if (kept != 0) {
    std::vector<std::uint8_t>& buffer = frame_buffer();
    reserve_payload(buffer, buffer.size() + kept, frame_start_, frame_start_ + frame_keep_);
    buffer.insert(buffer.end(), from, from + kept);
  }
  if (!skipping_ && (head_->opcode & 0x8) == 0) partial_dropped_ += taken - kept;
  frame_read_ += taken;
  input_pos_ += taken;
  return frame_read_ == length;
}

void Protocol::keep_at_most(MessageKind kind, std::size_t bytes) {
  if (kind == MessageKind::text) keep_text_ = bytes;
  if (kind == MessageKind::binary) keep_binary_ = bytes;
}

Result<std::optional<Message>> Protocol::finish_frame(const FrameHead& head) {
  if (close_received_) return std::unexpected(Error::protocol(ProtocolError::received_after_closing));
  if (head.rsv != 0) return std::unexpected(Error::protocol(ProtocolError::reserved_bits));
  if (head.masked) return std::unexpected(Error::protocol(ProtocolError::masked_frame_from_server));
  if ((head.opcode & 0x8) != 0) return finish_control(head);
  return finish_data(head);
}

Result<std::optional<Message>> Protocol::finish_control(const FrameHead& head) {
  if (!head.fin) return std::unexpected(Error::protocol(ProtocolError::fragmented_control_frame));
  if (head.length > MAX_CONTROL_PAYLOAD)
    return std::unexpected(Error::protocol(ProtocolError::control_frame_too_big));

  Message message;
  if (head.opcode == OP_PING) {
    if (state_ == State::active) queue_reply(ReplyKind::pong, payload_);
    message.kind = MessageKind::ping;
    message.data = std::move(payload_);
    return message;
  }
  if (head.opcode == OP_PONG) {
    message.kind = MessageKind::pong;
    message.data = std::move(payload_);
    return message;
  }

  // Close.
  message.kind = MessageKind::close;
  if (payload_.size() == 1) return std::unexpected(Error::protocol(ProtocolError::invalid_close_sequence));
  if (payload_.size() >= 2) {
    const std::span<const std::uint8_t> reason(payload_.data() + 2, payload_.size() - 2);
    Utf8Check check;
    if (!check.feed(reason) || !check.complete()) return std::unexpected(Error::utf8());
    CloseFrame frame;
    frame.code = static_cast<std::uint16_t>((payload_[0] << 8) | payload_[1]);
    frame.reason.assign(reason.begin(), reason.end());
    message.close = std::move(frame);
  }
  close_received_ = true;
  if (state_ == State::active) {
    state_ = State::closed_by_peer;
    // Echo the peer's code; one that may not go on the wire gets a protocol
    // error instead; an empty close gets an empty one.
    std::array<std::uint8_t, 2> code{};
    std::size_t code_length = 0;
    if (message.close) {
      const std::uint16_t echoed =
          sendable_close_code(message.close->code) ? message.close->code : CLOSE_PROTOCOL_ERROR;
      code = {static_cast<std::uint8_t>(echoed >> 8), static_cast<std::uint8_t>(echoed & 0xFF)};
      code_length = 2;
    }
    queue_reply(ReplyKind::close, std::span<const std::uint8_t>(code.data(), code_length));
  } else if (state_ == State::closed_by_us) {
    state_ = State::close_acknowledged;
  }
  return message;
}

Result<std::optional<Message>> Protocol::finish_data(const FrameHead& head) {
  if (head.opcode == OP_CONTINUATION) {
    if (!partial_kind_) return std::unexpected(Error::protocol(ProtocolError::unexpected_continue_frame));
  } else if (partial_kind_) {
    return std::unexpected(Error::protocol(ProtocolError::expected_fragment,
                                           head.opcode == OP_TEXT ? "TEXT" : "BINARY"));
  }
  const MessageKind kind =
      partial_kind_ ? *partial_kind_ : (head.opcode == OP_TEXT ? MessageKind::text : MessageKind::binary);

  // The frame's payload is already behind the earlier fragments, as far as
  // it is kept (or was skipped, being too much).
  const std::uint64_t total = message_before_ + head.length;
  if (total > MAX_MESSAGE_SIZE) return std::unexpected(Error::message_too_long(total, MAX_MESSAGE_SIZE));

  // Checked as it came in; refused here, at the end of its frame.
  if (kind == MessageKind::text && (!utf8_ok_ || (head.fin && !utf8_.complete())))
    return std::unexpected(Error::utf8());

  if (!head.fin) {
    partial_kind_ = kind;
    return std::nullopt;
  }

  Message message;
  message.kind = kind;
  message.data = std::move(partial_);
  message.dropped = partial_dropped_;
  partial_ = {};
  partial_dropped_ = 0;
  partial_kind_.reset();
  utf8_ = {};
  return message;
}

Error Protocol::on_eof() {
  const State before = state_;
  state_ = State::terminated;
  if (close_received_) return Error::normal_close();
  if (before == State::terminated) return Error::use_after_close();
  return Error::protocol(ProtocolError::reset_without_closing);
}

Error Protocol::on_read_error(std::error_code code) {
  state_ = State::terminated;
  if (close_received_ && code == std::errc::connection_reset) return Error::normal_close();
  return Error::io(code);
}

}  // namespace tandrel::ws
