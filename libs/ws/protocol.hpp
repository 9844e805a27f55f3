#pragma once
// The message layer of an open client connection without sockets: bytes
// read from the peer go in, messages and errors come out; messages to
// send go in, bytes to write come out. The connection only moves bytes.

#include "ws/errors.hpp"
#include "ws/random.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::ws {

inline constexpr std::size_t MAX_FRAME_PAYLOAD = 16u << 20;   // 16 MiB
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64u << 20;    // 64 MiB
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

enum class MessageKind { text, binary, ping, pong, close };

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

struct Message {
  MessageKind kind = MessageKind::binary;
  std::vector<std::uint8_t> data;   // payload; for close, empty
  std::optional<CloseFrame> close;  // close only: absent for an empty close payload
  // Payload bytes read past the kept limit of the message's kind
  // (Protocol::keep_at_most) and not kept: the whole payload was
  // data.size() + dropped bytes long.
  std::size_t dropped = 0;
};

enum class State { active, closed_by_peer, closed_by_us, close_acknowledged, terminated };

class Protocol {
 public:
  // `leftover`: bytes that followed the opening reply's head.
  explicit Protocol(std::span<const std::uint8_t> leftover = {});

  // ---- receiving
  // Appends bytes read from the socket.
  void feed(std::span<const std::uint8_t> bytes);
  // Zero-copy alternative to feed(): room for `n` more bytes at the end of
  // the input, then commit() how many the read put there (nothing else may
  // touch the input in between).
  std::span<std::uint8_t> read_space(std::size_t n);
  void commit(std::size_t n);
  // The next complete message in what was fed, std::nullopt when more bytes
  // are needed, or an error (after which the connection is unusable: the
  // state becomes terminated).
  // Queues automatic replies (pong, close reply) in the reply slot; see
  // take_reply() for what a newer reply replaces.
  // Payload storage grows with the bytes that arrived, never ahead of them
  // on the strength of an announced length: its capacity is at most twice
  // the payload bytes in so far (of the message, or of the control frame),
  // or READ_CHUNK while that is less; and a frame that starts a message
  // never gets more than it announces, so a payload that comes in one piece
  // costs exactly one allocation of its size. The payload of a frame that
  // will be refused for its size (a control frame over 125 bytes, a message
  // over MAX_MESSAGE_SIZE, any frame that breaks a rule checked when it is
  // in) is read and dropped.
  Result<std::optional<Message>> poll();
  // From the next data frame on, keeps at most `bytes` of each message of
  // `kind` (text or binary); the rest of it is read, counted in
  // Message::dropped and let go, so that a peer's message costs no more
  // than the reader can use. Limits, their order and their texts stay as
  // they are; text is still checked as UTF-8 in full.
  void keep_at_most(MessageKind kind, std::size_t bytes);
  // The read returned no bytes: the normal end after a close frame
  // (Kind::normal_close), else "Connection reset without closing handshake".
  // The state becomes terminated.
  Error on_eof();
  // A read failed: a connection reset after a close frame is the normal
  // end; any other error is an I/O error. The state becomes terminated.
  Error on_read_error(std::error_code code);

  // ---- sending
  // Frames one message (FIN, masked with a fresh key, the
  // shortest length form) onto the output buffer, followed by the waiting
  // automatic reply if there is one (a reply already at the end of the
  // output with none of its bytes consumed moves behind the message). Fails
  // when terminated ("Trying to work with closed connection") or no longer
  // active (send after closing).
  Result<void> send(MessageKind kind, std::span<const std::uint8_t> payload);
  // Moves the waiting automatic reply, if any, onto the end of the output
  // buffer. Returns whether there was one.
  // At most one reply waits: a newer one replaces the one in the slot, and
  // also the one on the output as long as the writer has consumed none of
  // its bytes (it goes back to the slot and is overwritten there); one the
  // writer has started on stays to be finished. A close reply replaces a
  // pong; nothing replaces a close reply.
  bool take_reply();
  // The slot holds a reply.
  [[nodiscard]] bool reply_waiting() const { return reply_kind_ != ReplyKind::none; }
  // A reply taken onto the output has bytes the writer has not consumed.
  [[nodiscard]] bool reply_unwritten() const { return reply_end_ != 0; }
  // The receiving side has a reply to get out, whether it waits in the slot
  // or sits, wholly or partly unwritten, on the output. Only a pong is ever
  // due: a close reply is left queued, because the program never answers
  // the peer's close.
  [[nodiscard]] bool reply_due() const;

  // Bytes waiting to be written. The writer consumes from the front. The
  // view is invalidated by poll(), send(), take_reply() and
  // consume_output().
  [[nodiscard]] std::span<const std::uint8_t> output() const;
  void consume_output(std::size_t n);

  [[nodiscard]] State state() const { return state_; }
  void mark_terminated() { state_ = State::terminated; }

  // Bytes of storage held for payloads still being received (for tests and
  // diagnostics).
  [[nodiscard]] std::size_t payload_capacity() const { return payload_.capacity() + partial_.capacity(); }

 private:
  // The head of the frame whose payload is being read.
  struct FrameHead {
    bool fin = false;
    std::uint8_t rsv = 0;  // the three reserved bits
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t length = 0;
  };

  // Incremental UTF-8 validation across fragments (RFC 3629: no overlong
  // forms, no surrogates, nothing above U+10FFFF).
  struct Utf8Check {
    std::uint8_t need = 0;  // continuation bytes still expected
    std::uint8_t lo = 0x80;  // range of the next continuation byte
    std::uint8_t hi = 0xBF;
    bool feed(std::span<const std::uint8_t> bytes);
    [[nodiscard]] bool complete() const { return need == 0; }
  };

  enum class ReplyKind { none, pong, close };

  void compact_input();
  // Room for n more bytes behind the unparsed input.
  std::span<std::uint8_t> input_room(std::size_t n);
  Result<std::optional<FrameHead>> parse_head();
  // A whole binary frame at the front of the input that ends its message,
  // breaks no rule and is kept in full: the size of its head and of its
  // payload. The relay's every datagram comes so, and poll() takes such a
  // frame in one step; anything else goes the long way, head first.
  struct WholeFrame {
    std::size_t head = 0;
    std::size_t length = 0;
  };
  [[nodiscard]] std::optional<WholeFrame> whole_binary_frame() const;
  // Sets up the reading of the payload of the frame in head_.
  void start_payload();
  // Takes the frame's payload bytes that are in; true once it is complete.
  bool take_payload();
  Result<std::optional<Message>> finish_frame(const FrameHead& head);
  Result<std::optional<Message>> finish_control(const FrameHead& head);
  Result<std::optional<Message>> finish_data(const FrameHead& head);
  // Where the payload of the frame under way goes.
  std::vector<std::uint8_t>& frame_buffer() { return (head_->opcode & 0x8) != 0 ? payload_ : partial_; }
  void queue_reply(ReplyKind kind, std::span<const std::uint8_t> payload);
  // Puts a reply at the end of the output back into the slot if the writer
  // has not started on it.
  void withdraw_reply();
  // Returns where the frame starts in output_.
  std::size_t append_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);

  State state_ = State::active;
  bool close_received_ = false;

  // Bytes [input_pos_, input_end_) of input_ are read and not yet parsed;
  // the storage beyond input_end_ is room for the next read.
  std::vector<std::uint8_t> input_;
  std::size_t input_pos_ = 0;
  std::size_t input_end_ = 0;

  // Of the frame whose payload is being read.
  std::optional<FrameHead> head_;
  std::size_t frame_start_ = 0;   // where the frame's payload starts in its buffer
  std::size_t message_before_ = 0;  // payload of its message in earlier fragments, kept or not
  bool skipping_ = false;         // the payload is only counted: the frame will be refused
  std::size_t frame_keep_ = 0;    // of its payload, the bytes to keep
  std::size_t frame_read_ = 0;    // of its payload, the bytes read so far
  bool check_utf8_ = false;       // its payload belongs to a text message
  std::vector<std::uint8_t> payload_;  // a control frame's payload

  // A data frame's payload goes straight behind the earlier fragments of its
  // message, so that fragments are never copied twice.
  std::optional<MessageKind> partial_kind_;  // a fragmented message under way
  std::vector<std::uint8_t> partial_;
  std::size_t partial_dropped_ = 0;
  Utf8Check utf8_;
  bool utf8_ok_ = true;  // no bad byte so far; the error waits for the frame's end
  std::size_t keep_text_ = MAX_MESSAGE_SIZE;
  std::size_t keep_binary_ = MAX_MESSAGE_SIZE;

  // The slot. Its payload stays after take_reply(), for withdraw_reply().
  ReplyKind reply_kind_ = ReplyKind::none;
  std::array<std::uint8_t, MAX_CONTROL_PAYLOAD> reply_payload_{};
  std::size_t reply_length_ = 0;
  // The last reply taken onto the output: [reply_start_, reply_end_) of
  // output_ while reply_end_ is not 0, i.e. until the writer consumed it.
  // A reply taken before it may still be under way (never more than one:
  // the writer consumes from the front); where that one ends, while it does.
  ReplyKind output_reply_kind_ = ReplyKind::none;
  std::size_t reply_start_ = 0;
  std::size_t reply_end_ = 0;
  std::size_t earlier_reply_end_ = 0;

  // Bytes [output_pos_, output_end_) of output_ wait to be written.
  std::vector<std::uint8_t> output_;
  std::size_t output_pos_ = 0;
  std::size_t output_end_ = 0;
  MaskSource masks_;
};

}  // namespace tandrel::ws
