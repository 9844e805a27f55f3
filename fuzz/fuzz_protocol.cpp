// The frame receiver after a good opening: the reply head is followed by
// fuzzer bytes, then a script of operations drawn from the input: feed a
// chunk (or read it through read_space/commit), send a message, take the
// automatic reply, let a stalled writer take a few bytes, end the stream (no
// bytes, or a reset). Every poll loop runs until "need more" or an error;
// every frame we write is read back as a server would.

#include "check.hpp"
#include "diag/utf8.hpp"
#include "ws/http_head.hpp"
#include "ws/byte_stream.hpp"
#include "ws/opening.hpp"
#include "ws/protocol.hpp"
#include "ws/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

using namespace tandrel::ws;
using fuzz::text_of;

namespace {

// The key of our fixed request, and the reply a server gives to it up to
// its empty line.
const std::string& good_key() {
  static const std::string key = [] {
    const std::array<std::uint8_t, 16> key_bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto request = make_request("ws://127.0.0.1:9000/relay", key_bytes);
    FUZZ_CHECK(request.has_value());
    return request->key;
  }();
  return key;
}

const std::string& good_reply_head() {
  static const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + accept_key(good_key()) + "\r\n\r\n";
  return head;
}

struct Frame {
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> payload;  // unmasked
};

// Reads the frames we wrote; each must be final, unreserved, masked and in
// the shortest length form, and the bytes must hold whole frames only.
std::vector<Frame> read_written(std::span<const std::uint8_t> out) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < out.size()) {
    FUZZ_CHECK(out.size() - at >= 2);
    const std::uint8_t b0 = out[at], b1 = out[at + 1];
    FUZZ_CHECK((b0 & 0xF0) == 0x80);  // FIN, no reserved bits
    FUZZ_CHECK((b1 & 0x80) != 0);     // masked
    at += 2;
    std::uint64_t length = b1 & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    FUZZ_CHECK(out.size() - at >= extended + 4);
    if (extended != 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | out[at + i];
      FUZZ_CHECK(extended == 2 ? length > 125 && length <= 0xFFFF : length > 0xFFFF);
      at += extended;
    }
    std::array<std::uint8_t, 4> mask{};
    std::memcpy(mask.data(), out.data() + at, 4);
    at += 4;
    FUZZ_CHECK(out.size() - at >= length);
    Frame frame;
    frame.opcode = b0 & 0x0F;
    for (std::size_t i = 0; i < length; ++i) frame.payload.push_back(out[at + i] ^ mask[i & 3]);
    at += length;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::uint8_t opcode_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::text: return 0x1;
    case MessageKind::binary: return 0x2;
    case MessageKind::ping: return 0x9;
    case MessageKind::pong: return 0xA;
    case MessageKind::close: return 0x8;
  }
  return 0;
}

// Whatever is written after our own frame can only be the automatic reply.
void check_reply_frames(const std::vector<Frame>& frames, std::size_t from) {
  FUZZ_CHECK(frames.size() <= from + 1);
  for (std::size_t i = from; i < frames.size(); ++i) {
    FUZZ_CHECK(frames[i].opcode == 0xA || frames[i].opcode == 0x8);
    FUZZ_CHECK(frames[i].payload.size() <= MAX_CONTROL_PAYLOAD);
    if (frames[i].opcode == 0x8) FUZZ_CHECK(frames[i].payload.size() == 0 || frames[i].payload.size() == 2);
  }
}

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool done() const { return at_ == size_; }
  std::uint8_t byte() { return done() ? 0 : data_[at_++]; }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, size_ - at_);
    const std::span<const std::uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Run {
  Protocol protocol;
  bool close_seen = false;
  // What is kept of a message of each kind.
  std::size_t keep_text = MAX_MESSAGE_SIZE;
  std::size_t keep_binary = MAX_MESSAGE_SIZE;
  bool failed = false;
  // What a stalled writer took off the output since it was last drained;
  // with the output it must still read as whole frames.
  std::vector<std::uint8_t> wire;

  explicit Run(std::span<const std::uint8_t> leftover) : protocol(leftover) {}

  // The frames written or waiting since the last drain, and how many of
  // them the writer has started on.
  std::pair<std::vector<Frame>, std::size_t> pending() const {
    std::vector<std::uint8_t> all = wire;
    const auto out = protocol.output();
    all.insert(all.end(), out.begin(), out.end());
    auto frames = read_written(all);
    std::size_t started = 0;
    for (std::size_t at = 0; started < frames.size() && at < wire.size(); ++started) {
      const std::size_t length = frames[started].payload.size();
      at += 2 + (length > 0xFFFF ? 8 : length > 125 ? 2 : 0) + 4 + length;
    }
    return {std::move(frames), started};
  }

  void drain() {
    protocol.consume_output(protocol.output().size());
    wire.clear();
    FUZZ_CHECK(!protocol.reply_unwritten());
  }

  void check_message(const Message& m, State before) {
    switch (m.kind) {
      case MessageKind::text:
        // Whole, it is UTF-8; cut at the limit, it may end inside a character.
        if (m.dropped == 0) FUZZ_CHECK(tandrel::diag::is_valid_utf8(text_of(m.data)));
        FUZZ_CHECK(m.data.size() <= keep_text);
        FUZZ_CHECK(m.dropped == 0 || m.data.size() == keep_text);
        break;
      case MessageKind::binary:
        FUZZ_CHECK(m.data.size() <= keep_binary);
        FUZZ_CHECK(m.dropped == 0 || m.data.size() == keep_binary);
        break;
      case MessageKind::ping:
        FUZZ_CHECK(m.data.size() <= MAX_CONTROL_PAYLOAD);
        if (before == State::active) FUZZ_CHECK(protocol.reply_waiting());
        break;
      case MessageKind::pong:
        FUZZ_CHECK(m.data.size() <= MAX_CONTROL_PAYLOAD);
        break;
      case MessageKind::close:
        FUZZ_CHECK(!close_seen);  // delivered once
        close_seen = true;
        FUZZ_CHECK(m.data.empty());
        if (m.close) FUZZ_CHECK(tandrel::diag::is_valid_utf8(m.close->reason));
        if (m.close) FUZZ_CHECK(m.close->reason.size() <= MAX_CONTROL_PAYLOAD - 2);
        if (before == State::active) {
          FUZZ_CHECK(protocol.state() == State::closed_by_peer);
          FUZZ_CHECK(protocol.reply_waiting());
        }
        break;
    }
    FUZZ_CHECK(m.kind == MessageKind::close || !m.close);
    FUZZ_CHECK(m.data.size() + m.dropped <= MAX_MESSAGE_SIZE);
    FUZZ_CHECK(m.dropped == 0 || m.kind == MessageKind::text || m.kind == MessageKind::binary);
  }

  void poll_all() {
    for (int guard = 0; guard < 100000 && !failed; ++guard) {
      const State before = protocol.state();
      auto r = protocol.poll();
      if (!r) {
        failed = true;
        FUZZ_CHECK(protocol.state() == State::terminated);
        FUZZ_CHECK(!r.error().text().empty());
        // Nothing more is read after an error.
        const auto again = protocol.poll();
        FUZZ_CHECK(!again && again.error().kind() == Kind::use_after_close);
        return;
      }
      if (!*r) return;
      check_message(**r, before);
    }
  }

  void send(MessageKind kind, std::span<const std::uint8_t> payload) {
    const State before = protocol.state();
    // Replies a stalled writer left: the ones it started on stay ahead of
    // the message, an unstarted one moves behind it.
    const auto [earlier, started] = pending();
    const bool reply = protocol.reply_waiting() || earlier.size() > started;
    const auto r = protocol.send(kind, payload);
    if (before != State::active) {
      FUZZ_CHECK(!r);
      FUZZ_CHECK(r.error().kind() == (before == State::terminated ? Kind::use_after_close : Kind::protocol));
      return;
    }
    FUZZ_CHECK(r.has_value());
    const auto frames = pending().first;
    FUZZ_CHECK(frames.size() == started + (reply ? 2u : 1u));
    for (std::size_t i = 0; i < started; ++i) {
      FUZZ_CHECK(frames[i].opcode == earlier[i].opcode);
      FUZZ_CHECK(frames[i].payload == earlier[i].payload);
    }
    const Frame& ours = frames[started];
    FUZZ_CHECK(ours.opcode == opcode_of(kind));
    FUZZ_CHECK(std::equal(ours.payload.begin(), ours.payload.end(), payload.begin(), payload.end()));
    check_reply_frames(frames, started + 1);
    FUZZ_CHECK(!protocol.reply_waiting());
    drain();
  }

  void take_reply() {
    const auto [earlier, started] = pending();
    const bool waiting = protocol.reply_waiting();
    FUZZ_CHECK(protocol.take_reply() == waiting);
    FUZZ_CHECK(!protocol.reply_waiting());
    const auto frames = pending().first;
    check_reply_frames(frames, frames.size() == 0 ? 0 : frames.size() - 1);
    FUZZ_CHECK(frames.size() == earlier.size() + (waiting ? 1u : 0u));
    // A writer that gets only part of the bytes away.
    const std::size_t half = protocol.output().size() / 2;
    protocol.consume_output(half);
    drain();
    FUZZ_CHECK(protocol.output().empty());
  }

  // A writer on a full socket: the reply goes onto the output once that is
  // empty, as the connection does it (or at once, as send() does it), and
  // `n` bytes get away.
  void stall(std::size_t n, bool at_once) {
    if ((at_once || protocol.output().empty()) && protocol.state() == State::active) protocol.take_reply();
    const auto out = protocol.output().first(std::min(n, protocol.output().size()));
    wire.insert(wire.end(), out.begin(), out.end());
    protocol.consume_output(out.size());
    check_stall();
  }

  // Only replies wait (every send drains), and of those at most one the
  // writer has not started on.
  void check_stall() const {
    const auto [frames, started] = pending();
    for (const Frame& frame : frames) FUZZ_CHECK(frame.opcode == 0xA || frame.opcode == 0x8);
    FUZZ_CHECK(frames.size() <= started + 1);
    FUZZ_CHECK(protocol.reply_unwritten() == (!protocol.output().empty()));
  }

  // The stream ends with a read of no bytes, or with a reset.
  void end(bool reset) {
    const State before = protocol.state();
    if (reset) {
      const Error e = protocol.on_read_error(std::make_error_code(std::errc::connection_reset));
      FUZZ_CHECK((e.kind() == Kind::normal_close) == close_seen);
      if (!close_seen) FUZZ_CHECK(e.kind() == Kind::io);
    } else {
      const Error e = protocol.on_eof();
      if (close_seen)
        FUZZ_CHECK(e.kind() == Kind::normal_close);
      else if (before != State::terminated)
        FUZZ_CHECK(e.protocol_kind() == ProtocolError::reset_without_closing);
    }
    FUZZ_CHECK(protocol.state() == State::terminated);
    failed = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);

  // The bytes that came with the reply head in its last read.
  std::vector<std::uint8_t> reply(good_reply_head().begin(), good_reply_head().end());
  const auto leftover = script.take(script.byte() % 32);
  reply.insert(reply.end(), leftover.begin(), leftover.end());
  const auto head = parse_response_head(reply);
  FUZZ_CHECK(head && *head);
  FUZZ_CHECK((*head)->length == good_reply_head().size());
  FUZZ_CHECK(check_reply(**head, good_key()).has_value());

  Run run(std::span<const std::uint8_t>(reply).subspan((*head)->length));
  // Half the runs keep little of a message, as the relay does after the
  // hello: nothing of text, up to 127 bytes of binary.
  if (const std::uint8_t limits = script.byte(); (limits & 1) != 0) {
    run.keep_text = 0;
    run.keep_binary = limits >> 1;
    run.protocol.keep_at_most(MessageKind::text, run.keep_text);
    run.protocol.keep_at_most(MessageKind::binary, run.keep_binary);
  }
  run.poll_all();

  // Payload storage follows what arrived, never an announced length (a
  // control frame's has a storage of its own, of 125 bytes at most).
  std::size_t fed = reply.size() - (*head)->length;
  std::vector<std::uint8_t> payload;
  while (!script.done()) {
    const std::uint8_t op = script.byte();
    const std::size_t n = op & 0x3F;
    switch (op >> 6) {
      case 0: {  // a read of 1..64 bytes
        const auto chunk = script.take(n + 1);
        run.protocol.feed(chunk);
        fed += chunk.size();
        break;
      }
      case 1: {  // a read straight into the input buffer, shorter than asked
        const auto chunk = script.take(n * 16 + 1);
        auto space = run.protocol.read_space(n * 16 + 32);
        std::copy(chunk.begin(), chunk.end(), space.begin());
        run.protocol.commit(chunk.size());
        fed += chunk.size();
        break;
      }
      case 2: {  // a message of ours, between two reads
        const auto kind = static_cast<MessageKind>(n % 5);
        const bool control = kind == MessageKind::ping || kind == MessageKind::pong || kind == MessageKind::close;
        std::size_t length = script.byte();
        if (n & 0x20) length = length * 300;  // the 16-bit and 64-bit length forms
        if (control) length %= MAX_CONTROL_PAYLOAD + 1;
        payload.assign(length, static_cast<std::uint8_t>(n));
        run.send(kind, payload);
        break;
      }
      default: {
        if (n >= 0x3E) {
          if (!run.failed) run.end(n == 0x3E);
          return 0;
        }
        if (n < 0x20) {
          run.take_reply();
        } else {
          run.stall((n - 0x20) >> 1, (n & 1) != 0);
        }
        break;
      }
    }
    run.poll_all();
    run.check_stall();
    FUZZ_CHECK(run.protocol.payload_capacity() <= std::max(2 * fed, READ_CHUNK) + MAX_CONTROL_PAYLOAD);
  }
  return 0;
}
