#include "ws/protocol.hpp"

#include "ws/byte_stream.hpp"
#include "ws/opening.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace tandrel::ws {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// A frame as the server sends it: unmasked unless asked.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n <= 125) {
    out += static_cast<char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    for (int i = 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  std::string body(payload);
  if (masked) {
    const char key[4] = {1, 2, 3, 4};
    out.append(key, 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return out + body;
}

// A frame head alone, announcing `length` bytes.
std::string head_only(std::uint8_t first, std::uint64_t length, bool masked = false) {
  std::string out{static_cast<char>(first), static_cast<char>(masked ? 0xFF : 127)};
  for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  if (masked) out += "\x01\x02\x03\x04";
  return out;
}

struct ClientFrame {
  std::uint8_t first = 0;
  std::string payload;  // unmasked
  std::size_t length_bytes = 0;  // 0, 2 or 8: the length form used
  std::array<std::uint8_t, 4> mask{};
};

// Decodes the client's output; every frame must be masked.
std::vector<ClientFrame> client_frames(std::span<const std::uint8_t> out) {
  std::vector<ClientFrame> frames;
  std::size_t i = 0;
  while (i < out.size()) {
    ClientFrame f;
    f.first = out[i];
    EXPECT_TRUE(out[i + 1] & 0x80) << "unmasked client frame";
    std::uint64_t n = out[i + 1] & 0x7F;
    i += 2;
    if (n >= 126) {
      f.length_bytes = n == 126 ? 2 : 8;
      n = 0;
      for (std::size_t k = 0; k < f.length_bytes; ++k) n = (n << 8) | out[i++];
    }
    for (auto& m : f.mask) m = out[i++];
    for (std::uint64_t k = 0; k < n; ++k) f.payload += static_cast<char>(out[i++] ^ f.mask[k % 4]);
    frames.push_back(std::move(f));
  }
  EXPECT_EQ(i, out.size());
  return frames;
}

std::vector<ClientFrame> drain(Protocol& p) {
  auto frames = client_frames(p.output());
  p.consume_output(p.output().size());
  return frames;
}

Message expect_message(Protocol& p) {
  auto r = p.poll();
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r || !*r) {
    ADD_FAILURE() << "no message";
    return {};
  }
  return std::move(**r);
}

std::string expect_error(Protocol& p) {
  for (int i = 0; i < 1000; ++i) {
    auto r = p.poll();
    if (!r) return r.error().text();
    if (!*r) break;
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(ProtocolSend, FrameForms) {
  Protocol p;
  // Lengths around each form's edge and around the 8-byte masking steps.
  const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 125, 126, 127, 65535, 65536, 70001};
  for (std::size_t n : lengths) {
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(p.send(MessageKind::binary, bytes_of(payload)));
    const auto frames = drain(p);
    ASSERT_EQ(frames.size(), 1u) << n;
    EXPECT_EQ(frames[0].first, 0x82) << n;  // FIN, no reserved bits, binary
    EXPECT_EQ(frames[0].length_bytes, n <= 125 ? 0u : n <= 65535 ? 2u : 8u) << n;
    EXPECT_EQ(frames[0].payload, payload) << n;
  }
  ASSERT_TRUE(p.send(MessageKind::text, bytes_of("hi")));
  EXPECT_EQ(drain(p)[0].first, 0x81);
}

TEST(ProtocolSend, FreshMaskPerFrame) {
  Protocol p;
  std::set<std::array<std::uint8_t, 4>> masks;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p.send(MessageKind::binary, bytes_of("x")));
  for (const auto& f : drain(p)) masks.insert(f.mask);
  EXPECT_GT(masks.size(), 90u);
}

TEST(ProtocolSend, OutputBufferAccounting) {
  Protocol p;
  const std::string big((128u << 10) - 14, 'a');  // header 2 + 8 + mask 4
  ASSERT_TRUE(p.send(MessageKind::binary, bytes_of(big)));
  EXPECT_EQ(p.output().size(), 128u << 10);
  ASSERT_TRUE(p.send(MessageKind::binary, {}));
  EXPECT_EQ(p.output().size(), (128u << 10) + 6);
  // A partial write leaves the rest at the front.
  const std::vector<std::uint8_t> before(p.output().begin(), p.output().end());
  p.consume_output(1000);
  EXPECT_TRUE(std::equal(p.output().begin(), p.output().end(), before.begin() + 1000));
  p.consume_output(p.output().size());
  EXPECT_TRUE(p.output().empty());
}

TEST(ProtocolSend, WaitingPongFollowsTheMessage) {
  Protocol p(bytes_of(frame(0x89, "abc")));
  EXPECT_EQ(expect_message(p).kind, MessageKind::ping);
  EXPECT_TRUE(p.reply_waiting());
  ASSERT_TRUE(p.send(MessageKind::binary, bytes_of("data")));
  EXPECT_FALSE(p.reply_waiting());
  const auto frames = drain(p);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 0x82);
  EXPECT_EQ(frames[0].payload, "data");
  EXPECT_EQ(frames[1].first, 0x8A);
  EXPECT_EQ(frames[1].payload, "abc");
  EXPECT_FALSE(p.take_reply());
}

TEST(ProtocolReplySlot, PongReplacesPongCloseReplacesPong) {
  Protocol p(bytes_of(frame(0x89, "one") + frame(0x89, "two")));
  expect_message(p);
  expect_message(p);
  ASSERT_TRUE(p.take_reply());
  auto frames = drain(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "two");

  p.feed(bytes_of(frame(0x89, "three") + frame(0x88, std::string("\x03\xe8" "bye", 5))));
  expect_message(p);
  const Message close = expect_message(p);
  ASSERT_EQ(close.kind, MessageKind::close);
  ASSERT_TRUE(close.close.has_value());
  EXPECT_EQ(close.close->code, 1000);
  EXPECT_EQ(close.close->reason, "bye");
  EXPECT_EQ(p.state(), State::closed_by_peer);
  ASSERT_TRUE(p.take_reply());
  frames = drain(p);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0x88);
  EXPECT_EQ(frames[0].payload, std::string("\x03\xe8", 2));  // the code, no reason
}

// A writer over the Protocol's output that keeps what it consumed, so that
// the whole stream can be decoded afterwards.
struct Wire {
  explicit Wire(Protocol& protocol) : p(protocol) {}
  Protocol& p;
  std::string written;
  void take(std::size_t n) {
    const auto out = p.output().first(std::min(n, p.output().size()));
    written.append(out.begin(), out.end());
    p.consume_output(out.size());
  }
  void take_all() { take(p.output().size()); }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& f : client_frames(bytes_of(written)))
      out.push_back((f.first == 0x8A ? "pong " : f.first == 0x88 ? "close " : "data ") + f.payload);
    return out;
  }
};

void ping(Protocol& p, std::string_view payload) {
  p.feed(bytes_of(frame(0x89, payload)));
  EXPECT_EQ(expect_message(p).kind, MessageKind::ping);
}

TEST(ProtocolReplySlot, OnlyTheNewestUnstartedPongWaits) {
  // The writer takes nothing while a thousand pings come in, each pong
  // going onto the output once it is empty, as the connection does.
  Protocol p;
  for (int i = 0; i < 1000; ++i) {
    ping(p, std::to_string(1000 + i));
    if (p.output().empty()) p.take_reply();
    ASSERT_EQ(p.output().size(), 2u + 4u + 4u) << i;  // one pong frame, never a backlog
  }
  EXPECT_FALSE(p.reply_waiting());
  EXPECT_TRUE(p.reply_unwritten());

  // A pong the writer has started on is finished; the newer one waits, and
  // may be taken behind it and replaced there.
  Wire wire(p);
  wire.take(3);
  ping(p, "late");
  EXPECT_TRUE(p.reply_waiting());
  EXPECT_EQ(p.output().size(), 7u);
  ASSERT_TRUE(p.take_reply());
  ping(p, "later");
  EXPECT_EQ(p.output().size(), 7u);
  EXPECT_TRUE(p.reply_unwritten());
  wire.take_all();
  EXPECT_FALSE(p.reply_unwritten());
  ASSERT_TRUE(p.take_reply());
  wire.take_all();
  EXPECT_EQ(wire.frames(), (std::vector<std::string>{"pong 1999", "pong later"}));
}

TEST(ProtocolReplySlot, AMessageAndOneReplyWait) {
  Protocol p;
  Wire wire(p);
  ping(p, "a");
  ASSERT_TRUE(p.take_reply());
  // The unstarted pong moves behind the message, and newer pings replace it
  // there.
  ASSERT_TRUE(p.send(MessageKind::binary, bytes_of("msg")));
  ping(p, "b");
  ping(p, "c");
  EXPECT_TRUE(p.reply_waiting());
  EXPECT_EQ(client_frames(p.output()).size(), 1u);
  ASSERT_TRUE(p.take_reply());
  // Once the message is under way the pong behind it can still be replaced.
  wire.take(2);
  ping(p, "d");
  ASSERT_TRUE(p.take_reply());
  wire.take_all();
  EXPECT_EQ(wire.frames(), (std::vector<std::string>{"data msg", "pong d"}));

  // A close reply replaces an unstarted pong on the output, but not one
  // under way; and nothing replaces the close reply.
  ping(p, "e");
  ASSERT_TRUE(p.take_reply());
  p.feed(bytes_of(frame(0x88, std::string("\x03\xe8", 2))));
  EXPECT_EQ(expect_message(p).kind, MessageKind::close);
  EXPECT_TRUE(p.output().empty());
  EXPECT_FALSE(p.reply_unwritten());
  ASSERT_TRUE(p.take_reply());
  wire.take_all();
  EXPECT_EQ(wire.frames().back(), std::string("close \x03\xe8", 8));

  Protocol q;
  Wire started(q);
  ping(q, "f");
  ASSERT_TRUE(q.take_reply());
  started.take(1);
  q.feed(bytes_of(frame(0x88, "") + frame(0x89, "g")));
  EXPECT_EQ(expect_message(q).kind, MessageKind::close);
  EXPECT_EQ(expect_error(q), "WebSocket protocol error: Remote sent after having closed");
  started.take_all();
  ASSERT_TRUE(q.take_reply());
  started.take_all();
  EXPECT_EQ(started.frames(), (std::vector<std::string>{"pong f", "close "}));
}

TEST(ProtocolReplySlot, CloseReplyCodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},                                                 // no code: none back
      {std::string("\x03\xe9", 2), std::string("\x03\xe9", 2)},  // 1001 echoed
      {std::string("\x0f\xa0", 2), std::string("\x0f\xa0", 2)},  // 4000 echoed
      {std::string("\x03\xed", 2), std::string("\x03\xea", 2)},  // 1005 may not be sent: 1002
      {std::string("\x03\xee", 2), std::string("\x03\xea", 2)},  // 1006
      {std::string("\x00\x00", 2), std::string("\x03\xea", 2)},  // 0
      {std::string("\x13\x88", 2), std::string("\x03\xea", 2)},  // 5000
  };
  for (const auto& [payload, reply] : cases) {
    Protocol p(bytes_of(frame(0x88, payload)));
    const Message close = expect_message(p);
    EXPECT_EQ(close.close.has_value(), !payload.empty());
    ASSERT_TRUE(p.take_reply());
    const auto frames = drain(p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, reply);
  }
}

TEST(ProtocolReplySlot, ReplyIsDueWhereverItWaits) {
  // Due from the ping until the writer has taken the last byte of the pong,
  // in the slot or on the output, wholly or partly unwritten.
  Protocol p;
  Wire wire(p);
  EXPECT_FALSE(p.reply_due());
  ping(p, "a");
  EXPECT_TRUE(p.reply_due()) << "in the slot";
  ASSERT_TRUE(p.take_reply());
  EXPECT_TRUE(p.reply_due()) << "on the output, refused in full";
  wire.take(3);
  EXPECT_TRUE(p.reply_due()) << "on the output, refused in part";
  wire.take_all();
  EXPECT_FALSE(p.reply_due());

  // Behind a message the sender is writing.
  ping(p, "b");
  ASSERT_TRUE(p.send(MessageKind::binary, bytes_of("msg")));
  wire.take(4);
  EXPECT_TRUE(p.reply_due());
  wire.take_all();
  EXPECT_FALSE(p.reply_due());

  // Once the peer has closed, only the rest of a pong under way is due; the
  // close reply never is.
  ping(p, "c");
  ASSERT_TRUE(p.take_reply());
  wire.take(1);
  p.feed(bytes_of(frame(0x88, "")));
  EXPECT_EQ(expect_message(p).kind, MessageKind::close);
  EXPECT_TRUE(p.reply_waiting());
  EXPECT_TRUE(p.reply_due()) << "the pong under way";
  wire.take_all();
  EXPECT_FALSE(p.reply_due()) << "the close reply";
  p.mark_terminated();
  EXPECT_FALSE(p.reply_due());
}

TEST(ProtocolState, AfterPeerClose) {
  Protocol p(bytes_of(frame(0x88, "")));
  EXPECT_EQ(expect_message(p).kind, MessageKind::close);
  EXPECT_EQ(p.state(), State::closed_by_peer);
  auto sent = p.send(MessageKind::binary, bytes_of("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "WebSocket protocol error: Sending after closing is not allowed");
  EXPECT_TRUE(p.output().empty());
  // The close reply stays queued until taken.
  EXPECT_TRUE(p.reply_waiting());

  EXPECT_EQ(p.on_eof().kind(), Kind::normal_close);
  EXPECT_EQ(p.state(), State::terminated);
  sent = p.send(MessageKind::binary, bytes_of("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Trying to work with closed connection");
  EXPECT_EQ(expect_error(p), "Trying to work with closed connection");
}

TEST(ProtocolState, EndOfStream) {
  const auto reset = std::error_code(ECONNRESET, std::system_category());
  {
    Protocol p;
    EXPECT_EQ(p.on_eof().text(), "WebSocket protocol error: Connection reset without closing handshake");
    EXPECT_EQ(p.state(), State::terminated);
  }
  {
    Protocol p;
    EXPECT_EQ(p.on_read_error(reset).text(), "IO error: Connection reset by peer (os error 104)");
    EXPECT_EQ(p.state(), State::terminated);
  }
  {
    Protocol p(bytes_of(frame(0x88, std::string("\x03\xe8", 2))));
    expect_message(p);
    EXPECT_EQ(p.on_read_error(reset).kind(), Kind::normal_close);
  }
  {
    Protocol p(bytes_of(frame(0x88, "")));
    expect_message(p);
    const auto broken = std::error_code(EPIPE, std::system_category());
    EXPECT_EQ(p.on_read_error(broken).text(), "IO error: Broken pipe (os error 32)");
  }
}

TEST(ProtocolReceive, ErrorEndsTheConnection) {
  Protocol p(bytes_of(frame(0xC1, "x") + frame(0x81, "y")));
  EXPECT_EQ(expect_error(p), "WebSocket protocol error: Reserved bits are non-zero");
  EXPECT_EQ(p.state(), State::terminated);
  EXPECT_EQ(expect_error(p), "Trying to work with closed connection");
}

TEST(ProtocolReceive, SeveralFramesInOneChunk) {
  Protocol p;
  p.feed(bytes_of(frame(0x81, "a") + frame(0x82, "bb") + frame(0x8A, "p") + frame(0x81, "cc").substr(0, 3)));
  EXPECT_EQ(text_of(expect_message(p).data), "a");
  EXPECT_EQ(text_of(expect_message(p).data), "bb");
  EXPECT_EQ(expect_message(p).kind, MessageKind::pong);
  auto r = p.poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  p.feed(bytes_of("c"));
  EXPECT_EQ(text_of(expect_message(p).data), "cc");
}

TEST(ProtocolReceive, ReadSpaceAndLeftover) {
  const std::string stream = frame(0x82, std::string(5000, 'z')) + frame(0x81, "tail");
  Protocol p(bytes_of(stream.substr(0, 10)));  // the bytes after the reply's head
  std::size_t at = 10;
  std::vector<Message> got;
  while (at < stream.size()) {
    auto space = p.read_space(4096);
    const std::size_t n = std::min<std::size_t>(1000, stream.size() - at);  // short reads
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
    p.commit(n);
    at += n;
    for (;;) {
      auto r = p.poll();
      ASSERT_TRUE(r.has_value());
      if (!*r) break;
      got.push_back(std::move(**r));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data.size(), 5000u);
  EXPECT_EQ(text_of(got[1].data), "tail");
}

TEST(ProtocolReceive, OversizedFrameRefusedFromItsHead) {
  Protocol p(bytes_of(head_only(0x82, MAX_FRAME_PAYLOAD + 1)));
  const auto r = p.poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Space limit exceeded: Message too long: 16777217 > 16777216");

  // At the limit the head alone is just an incomplete frame.
  Protocol q(bytes_of(head_only(0x82, MAX_FRAME_PAYLOAD)));
  const auto waiting = q.poll();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
}

TEST(ProtocolReceive, PayloadStorageFollowsWhatArrived) {
  // Heads announcing the most a frame may carry, each followed by a trickle.
  struct Case {
    const char* name;
    std::string before;  // whole frames ahead of the head
    std::uint8_t first;
    std::size_t earlier;  // payload bytes of the message in `before`
  };
  const std::string fragment(20000, 'f');
  const std::vector<Case> cases = {
      {"binary", "", 0x82, 0},
      {"text", "", 0x81, 0},
      {"continuation", frame(0x02, fragment), 0x80, fragment.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol p(bytes_of(c.before + head_only(c.first, MAX_FRAME_PAYLOAD) + "0123456789"));
    auto r = p.poll();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    std::size_t arrived = c.earlier + 10;
    EXPECT_LE(p.payload_capacity(), std::max(2 * arrived, READ_CHUNK));
    // Reads of one chunk each: the storage stays within twice what is in.
    const std::string chunk(READ_CHUNK, 'x');
    for (int i = 0; i < 300; ++i) {
      p.feed(bytes_of(chunk));
      r = p.poll();
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      arrived += chunk.size();
      ASSERT_LE(p.payload_capacity(), 2 * arrived) << i;
    }
  }
}

TEST(ProtocolReceive, PayloadSureToBeRefusedIsNotKept) {
  // The refusal waits until the payload is in, but none of it is stored.
  struct Case {
    const char* name;
    int fragments_before;  // of 16 MiB each
    std::uint8_t first;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ping over 125 bytes", 0, 0x89, "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
      {"fragment taking the message over 64 MiB", 4, 0x80,
       "Space limit exceeded: Message too long: 83886080 > 67108864"},
  };
  const std::string chunk(1 << 20, 'c');
  const std::size_t chunks = MAX_FRAME_PAYLOAD / chunk.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol p;
    for (int f = 0; f < c.fragments_before; ++f) {
      p.feed(bytes_of(head_only(f == 0 ? 0x02 : 0x00, MAX_FRAME_PAYLOAD)));
      for (std::size_t i = 0; i < chunks; ++i) {
        p.feed(bytes_of(chunk));
        auto r = p.poll();
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
      }
    }
    const std::size_t held = p.payload_capacity();
    p.feed(bytes_of(head_only(c.first, MAX_FRAME_PAYLOAD)));
    for (std::size_t i = 0; i + 1 < chunks; ++i) {
      p.feed(bytes_of(chunk));
      auto r = p.poll();
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      ASSERT_EQ(p.payload_capacity(), held) << i;
    }
    p.feed(bytes_of(chunk));
    EXPECT_EQ(expect_error(p), c.error);
  }
}

TEST(ProtocolReceive, FrameSureToBeRefusedIsNotKept) {
  // Each is refused, as ever, once its payload is in; none of it is kept.
  struct Case {
    const char* name;
    std::string before;  // whole frames ahead of it
    std::string head;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"continuation with nothing to continue", "", head_only(0x80, MAX_FRAME_PAYLOAD),
       "WebSocket protocol error: Continue frame but nothing to continue"},
      {"binary inside a message", frame(0x01, "a"), head_only(0x82, MAX_FRAME_PAYLOAD),
       "WebSocket protocol error: While waiting for more fragments received: BINARY"},
      {"reserved bits", "", head_only(0xC2, MAX_FRAME_PAYLOAD), "WebSocket protocol error: Reserved bits are non-zero"},
      {"masked", "", head_only(0x82, MAX_FRAME_PAYLOAD, true),
       "WebSocket protocol error: Received a masked frame from server"},
      {"after the close", frame(0x88, ""), head_only(0x82, MAX_FRAME_PAYLOAD),
       "WebSocket protocol error: Remote sent after having closed"},
  };
  const std::string chunk(1 << 20, 'c');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protocol p(bytes_of(c.before));
    while (true) {
      auto r = p.poll();
      ASSERT_TRUE(r.has_value());
      if (!*r) break;
    }
    const std::size_t held = p.payload_capacity();
    p.feed(bytes_of(c.head));
    for (std::size_t i = 0; i + 1 < MAX_FRAME_PAYLOAD / chunk.size(); ++i) {
      p.feed(bytes_of(chunk));
      auto r = p.poll();
      ASSERT_TRUE(r.has_value()) << r.error().text();
      ASSERT_FALSE(r->has_value());
      ASSERT_EQ(p.payload_capacity(), held) << i;
    }
    p.feed(bytes_of(chunk));
    EXPECT_EQ(expect_error(p), c.error);
  }
}

TEST(ProtocolReceive, KeptLimitCountsTheRestOfAMessage) {
  // Binary kept up to 6 bytes, text not at all: the rest is read, counted
  // and let go, and the stream stays in step for the next message.
  struct Case {
    const char* name;
    std::string stream;  // a message, then a short binary one
    MessageKind kind;
    std::string kept;
    std::size_t dropped;
  };
  const std::string next = frame(0x82, "nx");
  const std::vector<Case> cases = {
      {"binary within the limit", frame(0x82, "abcdef") + next, MessageKind::binary, "abcdef", 0},
      {"binary over it", frame(0x82, "abcdefgh") + next, MessageKind::binary, "abcdef", 2},
      {"binary in fragments", frame(0x02, "abcd") + frame(0x00, "efgh") + frame(0x80, "ijk") + next,
       MessageKind::binary, "abcdef", 5},
      {"binary, fragments and pings between", frame(0x02, "abcdefg") + frame(0x89, "p") + frame(0x80, "hi") + next,
       MessageKind::binary, "abcdef", 3},
      {"empty binary", frame(0x82, "") + next, MessageKind::binary, "", 0},
      {"text", frame(0x01, "h\xc3") + frame(0x80, "\xa9llo") + next, MessageKind::text, "", 6},
  };
  // Fed a byte at a time, and all at once: a limit that falls inside a read
  // or a frame must not matter, nor a frame that comes whole.
  for (const auto& c : cases) {
    for (const std::size_t step : {std::size_t{1}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", a byte at a time" : ", all at once"));
      Protocol p;
      p.keep_at_most(MessageKind::binary, 6);
      p.keep_at_most(MessageKind::text, 0);
      std::vector<Message> got;
      for (std::size_t at = 0; at < c.stream.size(); at += step) {
        p.feed(bytes_of(std::string_view(c.stream).substr(at, step)));
        for (;;) {
          auto r = p.poll();
          ASSERT_TRUE(r.has_value()) << r.error().text();
          if (!*r) break;
          if ((*r)->kind != MessageKind::ping) got.push_back(std::move(**r));
        }
      }
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].kind, c.kind);
      EXPECT_EQ(text_of(got[0].data), c.kept);
      EXPECT_EQ(got[0].dropped, c.dropped);
      EXPECT_LE(got[0].data.capacity(), 2 * std::max<std::size_t>(6, READ_CHUNK));
      EXPECT_EQ(text_of(got[1].data), "nx");
      EXPECT_EQ(got[1].dropped, 0u);
    }
  }
}

TEST(ProtocolReceive, KeptLimitKeepsTheChecksAndTheirTexts) {
  Protocol p;
  p.keep_at_most(MessageKind::binary, 4098);
  p.keep_at_most(MessageKind::text, 0);
  // Text not kept is still checked as UTF-8, at the end of the frame that
  // breaks it...
  p.feed(bytes_of(frame(0x01, "fine") + frame(0x00, "\xff")));
  EXPECT_EQ(expect_error(p), "UTF-8 encoding error");
  Protocol cut;
  cut.keep_at_most(MessageKind::text, 0);
  cut.feed(bytes_of(frame(0x81, "a\xe2\x82")));
  EXPECT_EQ(expect_error(cut), "UTF-8 encoding error");

  // ...and a message not kept is still held to 64 MiB, counting what was
  // let go; storage stays within the kept limit all along.
  Protocol big;
  big.keep_at_most(MessageKind::binary, 4098);
  const std::string chunk(1 << 20, 'b');
  for (int f = 0; f < 4; ++f) {
    big.feed(bytes_of(head_only(f == 0 ? 0x02 : 0x00, MAX_FRAME_PAYLOAD)));
    for (std::size_t i = 0; i < MAX_FRAME_PAYLOAD / chunk.size(); ++i) {
      big.feed(bytes_of(chunk));
      auto r = big.poll();
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r->has_value());
      ASSERT_LE(big.payload_capacity(), 2 * 4098u);
    }
  }
  big.feed(bytes_of(frame(0x80, "x")));
  EXPECT_EQ(expect_error(big), "Space limit exceeded: Message too long: 67108865 > 67108864");
}

TEST(ProtocolReceive, MessageStorageIsItsSize) {
  // Whole or in pieces, a single-frame message ends up with exactly the
  // storage it needs.
  const std::string payload(70000, 'm');
  const std::string stream = frame(0x82, payload);
  for (std::size_t piece : {stream.size(), std::size_t{4096}, std::size_t{1000}}) {
    SCOPED_TRACE(piece);
    Protocol p;
    std::optional<Message> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      p.feed(bytes_of(std::string_view(stream).substr(at, piece)));
      auto r = p.poll();
      ASSERT_TRUE(r.has_value());
      if (*r) got = std::move(**r);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data.size(), payload.size());
    EXPECT_EQ(got->data.capacity(), payload.size());
  }
}

TEST(ProtocolReceive, MessageSizeLimitAcrossFragments) {
  const std::string chunk(MAX_FRAME_PAYLOAD, 'b');
  Protocol p;
  p.feed(bytes_of(frame(0x02, chunk)));
  for (int i = 0; i < 2; ++i) p.feed(bytes_of(frame(0x00, chunk)));
  auto r = p.poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // Exactly 64 MiB is still allowed...
  p.feed(bytes_of(frame(0x00, chunk)));
  r = p.poll();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // ...one byte more is not.
  p.feed(bytes_of(frame(0x80, "x")));
  EXPECT_EQ(expect_error(p), "Space limit exceeded: Message too long: 67108865 > 67108864");
}

TEST(ProtocolReceive, Utf8AcrossFragments) {
  // U+20AC split after its first byte, U+1F600 split after its third.
  Protocol p(bytes_of(frame(0x01, "price \xe2") + frame(0x00, "\x82\xac 1 \xf0\x9f\x98") + frame(0x80, "\x80")));
  const Message m = expect_message(p);
  EXPECT_EQ(m.kind, MessageKind::text);
  EXPECT_EQ(text_of(m.data), "price \xe2\x82\xac 1 \xf0\x9f\x98\x80");

  // Cut short at the final fragment.
  Protocol cut(bytes_of(frame(0x01, "a\xe2") + frame(0x80, "\x82")));
  EXPECT_EQ(expect_error(cut), "UTF-8 encoding error");

  // A bad byte fails at its own fragment, before the message ends.
  Protocol early(bytes_of(frame(0x01, "ok") + frame(0x00, "\xff")));
  EXPECT_EQ(expect_error(early), "UTF-8 encoding error");

  // Binary is never checked.
  Protocol binary(bytes_of(frame(0x82, "\xff\xfe")));
  EXPECT_EQ(text_of(expect_message(binary).data), "\xff\xfe");
}

TEST(ProtocolReceive, LargeMessageByteByByte) {
  std::string payload(70000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  const std::string stream = frame(0x01, payload.substr(0, 30000)) + frame(0x80, payload.substr(30000));
  Protocol p;
  std::optional<Message> got;
  for (char c : stream) {
    p.feed(bytes_of(std::string_view(&c, 1)));
    auto r = p.poll();
    ASSERT_TRUE(r.has_value());
    if (*r) got = std::move(**r);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(got->data), payload);
}

}  // namespace
}  // namespace tandrel::ws
