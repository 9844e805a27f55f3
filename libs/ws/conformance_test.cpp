// A corpus of peer behaviour drawn from RFC 6455, grouped like the usual
// client conformance groups: 1 framing, 2 pings and pongs, 3 reserved bits,
// 4 opcodes, 5 fragmentation, 6 UTF-8, 7 close handling, 10 misc. Each case
// is the bytes the server sends and what the client must make of them.
//
// The driver acts as the connection does: before every read it writes a
// waiting pong; a close reply is only ever queued (the relay ends on a
// close), so the case states it as left in the slot.

#include "ws/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::ws {
namespace {

// The span borrows the characters without copying them, so the string behind `s` must outlive its
// use. run() passes slices of a case's own bytes, which stay alive through the whole case.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds one frame as it stands on the wire. `first` goes out untouched, so a case can set FIN,
// reserved bits and opcode in any mix, legal or not: 0xC1 is FIN, RSV1 and opcode 1. The length
// always takes its shortest form; a case that needs another form spells its bytes out.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  // 125 is the largest length the seven bits hold themselves, since 126 and 127 there announce a
  // longer field behind them.
  if (n <= 125) {
    out += static_cast<char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    // High byte first; the cast keeps only the low eight bits of each shift. A payload of 126
    // bytes gives 00 7E.
    for (int i = 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  } else {
    out += static_cast<char>(mask_bit | 127);
    // Widened to 64 bits first, because a shift by 56 would be undefined where size_t has only 32.
    // 65536 comes out as 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  std::string body(payload);
  if (masked) {
    const char key[4] = {0x37, 0x7a, 0x21, 0x3d};
    out.append(key, 4);
    // The key repeats every four bytes and leaves the length alone, so the header written above
    // still holds. 'H' (0x48) with the first key byte 0x37 becomes 0x7F.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return out + body;
}

// Opcodes with FIN set, and without.
std::string text(std::string_view p) { return frame(0x81, p); }
std::string binary(std::string_view p) { return frame(0x82, p); }
std::string ping(std::string_view p) { return frame(0x89, p); }
std::string pong(std::string_view p) { return frame(0x8A, p); }
std::string close(std::string_view p) { return frame(0x88, p); }
std::string text_part(std::string_view p) { return frame(0x01, p); }
std::string binary_part(std::string_view p) { return frame(0x02, p); }
// Continuations carry opcode 0, so whether the message is text or binary is known only from its
// first fragment; `last` differs just by the FIN bit.
std::string more(std::string_view p) { return frame(0x00, p); }
std::string last(std::string_view p) { return frame(0x80, p); }

// The start of a close payload: the code, high byte first, then the reason. 1000 becomes 03 E8.
// The braces matter: they list two characters, whereas parentheses would mean a count and a fill
// character. A code of 0 keeps both its zero bytes.
std::string code(std::uint16_t c, std::string_view reason = {}) {
  return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)} + std::string(reason);
}

// What crosses between client and program or wire, as kind and bytes. A
// delivered close shows its code and reason the way they arrived.
struct Item {
  MessageKind kind;
  std::string data;
  // EXPECT_EQ on whole vectors of items relies on this, and so order, kind and every byte must
  // match.
  bool operator==(const Item&) const = default;
};

// The switch has no default, so a compiler that checks switches over enums can point at an
// enumerator added later; the return behind it covers a value outside the list.
std::string kind_name(MessageKind k) {
  switch (k) {
    case MessageKind::text: return "text";
    case MessageKind::binary: return "binary";
    case MessageKind::ping: return "ping";
    case MessageKind::pong: return "pong";
    case MessageKind::close: return "close";
  }
  return "?";
}

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Item.
void PrintTo(const Item& item, std::ostream* os) {
  *os << kind_name(item.kind) << "(" << item.data.size() << " bytes";
  // Longer payloads show only their size, which keeps a mismatch in a 64 KiB or 16 MiB message
  // readable.
  if (item.data.size() <= 40) *os << ": \"" << item.data << "\"";
  *os << ")";
}

// A close is rebuilt from its parsed code and reason rather than taken from `data`. One without a
// payload becomes the empty string, which stays distinct from code 0 with its two zero bytes.
Item item_of(const Message& m) {
  if (m.kind != MessageKind::close) return {m.kind, std::string(m.data.begin(), m.data.end())};
  return {m.kind, m.close ? code(m.close->code, m.close->reason) : ""};
}

// Cases fill these fields by position and leave off the tail they don't need, so a new field
// belongs at the end, with a default. Moving one would shift the meaning of every table below.
struct Case {
  std::string id;
  std::string peer;
  // Everything poll() hands out, in order, control frames included: a ping appears here as well as
  // its pong in `written`.
  std::vector<Item> delivered = {};
  std::vector<Item> written = {};                // pongs on the wire, in order
  // Unset means no close reply at all, while an empty string means a reply without payload, as in
  // case 7.1. In the tables `{}` gives the first and `""` the second.
  std::optional<std::string> queued_close = {};  // payload of the close reply left in the slot
  std::string error = {};                        // empty: the stream simply runs dry
  std::size_t chunk = 0;             // bytes per read; 0: all at once
};

// What run() observed, field for field what a Case expects, so that check() can compare them pair
// by pair.
struct Outcome {
  std::vector<Item> delivered;
  std::vector<Item> written;
  std::optional<std::string> queued_close;
  std::string error;
};

// Reads back what the client wrote. The input has to be whole, masked frames: only the two leading
// bytes are tested against the end, and the four bytes after the length are always taken as the
// key.
std::vector<Item> decode_client_frames(std::span<const std::uint8_t> out) {
  std::vector<Item> items;
  std::size_t i = 0;
  while (i + 2 <= out.size()) {
    const std::uint8_t op = out[i] & 0x0F;
    // Drops the mask bit from the length: 0x85 means a masked payload of 5 bytes.
    std::uint64_t n = out[i + 1] & 0x7F;
    i += 2;
    if (n == 126 || n == 127) {
      const std::size_t k = n == 126 ? 2 : 8;
      n = 0;
      // Each step moves the earlier bytes up by eight bits, so 01 00 gives 256. The index moves
      // along and ends on the mask key.
      for (std::size_t j = 0; j < k; ++j) n = (n << 8) | out[i++];
    }
    const std::uint8_t* mask = out.data() + i;
    i += 4;
    std::string payload;
    for (std::uint64_t j = 0; j < n; ++j) payload += static_cast<char>(out[i++] ^ mask[j % 4]);
    // An opcode other than pong or close is filed as binary. No case expects a binary frame in
    // `written`, so such a frame shows up as a mismatch instead of vanishing.
    items.push_back({op == 0xA ? MessageKind::pong : op == 0x8 ? MessageKind::close : MessageKind::binary,
                     std::move(payload)});
  }
  return items;
}

// Plays one case against a fresh Protocol: for each read, write a waiting pong, feed the bytes,
// then poll until nothing more comes. The first error ends the run, and what is left in the reply
// slot is looked at last.
Outcome run(std::string_view peer, std::size_t chunk) {
  Outcome out;
  Protocol p;
  auto write_waiting = [&] {
    // Only pongs go out on their own; a close reply waits in the slot.
    if (p.state() == State::active && p.take_reply()) {
      for (Item& f : decode_client_frames(p.output())) out.written.push_back(std::move(f));
      // The frames just recorded are taken off the output, so the next call decodes only what was
      // written since.
      p.consume_output(p.output().size());
    }
  };
  // The floor of 1 keeps the step from being zero when `peer` is empty; the loop then makes no
  // turn at all.
  const std::size_t step = chunk == 0 ? std::max<std::size_t>(peer.size(), 1) : chunk;
  for (std::size_t at = 0; at < peer.size() && out.error.empty(); at += step) {
    // Writing comes before feeding, so a reply from the previous read goes out before new input
    // can replace it. This is why ten pings in ten reads give ten pongs, but ten in one read give
    // a single one.
    write_waiting();
    // substr() shortens the last slice to what remains, so the size of a read need not divide the
    // stream evenly.
    p.feed(bytes_of(peer.substr(at, step)));
    // One read may complete several frames, or none, so polling goes on until an empty result asks
    // for more bytes. An error leaves this loop here and the outer one through its test of
    // `out.error`.
    for (;;) {
      auto r = p.poll();
      if (!r) {
        out.error = r.error().text();
        break;
      }
      if (!*r) break;
      out.delivered.push_back(item_of(**r));
    }
  }
  // The pong for the last read has no later read to go before, so it is written here. After an
  // error nothing more is written.
  if (out.error.empty()) write_waiting();
  // A close reply is still in the slot, because write_waiting() writes only while the state is
  // active. After an error a pong may be left there instead, and the test of the kind keeps it
  // from passing for a close.
  if (p.reply_waiting()) {
    p.take_reply();
    const auto frames = decode_client_frames(p.output());
    if (frames.size() == 1 && frames[0].kind == MessageKind::close) out.queued_close = frames[0].data;
  }
  return out;
}

// Error texts are compared whole, so a change of wording in the library must be made here too.
// PROTO has to stay above the constants built from it: they are initialized in the order they are
// defined.
const std::string PROTO = "WebSocket protocol error: ";
const std::string UTF8 = "UTF-8 encoding error";
const std::string RSV = PROTO + "Reserved bits are non-zero";
const std::string AFTER_CLOSE = PROTO + "Remote sent after having closed";
const std::string TOO_BIG = PROTO + "Control frame too big (payload must be 125 bytes or less)";
const std::string FRAGMENTED = PROTO + "Fragmented control frame";

std::string filled(std::size_t n, char c = '*') { return std::string(n, c); }

// Bytes 7, 38, 69 and so on, modulo 256. As 31 is odd, 256 bytes in a row are all different, so a
// lost, doubled or swapped byte shows, which a payload of one repeated character would hide.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

std::vector<Case> framing_cases() {
  std::vector<Case> cases;
  // Both sides of each change of length form: 125 and 126 for the two-byte field, 65535 and 65536
  // for the eight-byte one.
  const std::size_t lengths[] = {0, 125, 126, 127, 128, 65535, 65536};
  for (std::size_t n : lengths) {
    cases.push_back({"1.1 text " + std::to_string(n), text(filled(n)), {{MessageKind::text, filled(n)}}});
    cases.push_back({"1.2 binary " + std::to_string(n), binary(pattern(n)), {{MessageKind::binary, pattern(n)}}});
  }
  // check() repeats only streams of up to 4096 bytes one byte at a time, so long frames need their
  // own split cases. This one is 65546 bytes with its header: 65 full reads and one of 741.
  cases.push_back({"1.1 text 65536 in reads of 997", text(filled(65536)), {{MessageKind::text, filled(65536)}},
                   {}, {}, {}, 997});
  cases.push_back({"1.2 binary 65536 in reads of 1", binary(pattern(65536)),
                   {{MessageKind::binary, pattern(65536)}}, {}, {}, {}, 1});
  // A 16-bit length form for a short payload is not minimal but legal.
  cases.push_back({"1.x non-minimal length form", std::string("\x82\x7e\x00\x03" "abc", 7),
                   {{MessageKind::binary, "abc"}}});
  return cases;
}

std::vector<Case> ping_cases() {
  // The explicit length is needed because the first byte is zero; from the pointer alone the
  // string would end up empty.
  const std::string bin("\x00\xff\xfe\xfd\xfc\xfb\x00\xff", 8);
  std::vector<Case> cases = {
      {"2.1 empty ping", ping(""), {{MessageKind::ping, ""}}, {{MessageKind::pong, ""}}},
      {"2.2 ping with text", ping("Hello, world!"), {{MessageKind::ping, "Hello, world!"}},
       {{MessageKind::pong, "Hello, world!"}}},
      {"2.3 ping with binary", ping(bin), {{MessageKind::ping, bin}}, {{MessageKind::pong, bin}}},
      {"2.4 ping of 125", ping(filled(125)), {{MessageKind::ping, filled(125)}}, {{MessageKind::pong, filled(125)}}},
      {"2.5 ping of 126", ping(filled(126)), {}, {}, {}, TOO_BIG},
      {"2.6 ping of 125 in reads of 1", ping(pattern(125)), {{MessageKind::ping, pattern(125)}},
       {{MessageKind::pong, pattern(125)}}, {}, {}, 1},
      {"2.7 unsolicited pong", pong(""), {{MessageKind::pong, ""}}},
      {"2.8 unsolicited pong with payload", pong("unsolicited"), {{MessageKind::pong, "unsolicited"}}},
      {"2.9 unsolicited pong then ping", pong("a") + ping("b"), {{MessageKind::pong, "a"}, {MessageKind::ping, "b"}},
       {{MessageKind::pong, "b"}}},
      {"2.x pong of 126", pong(filled(126)), {}, {}, {}, TOO_BIG},
  };
  // Ten pings in one read: every ping is delivered, the newest pong wins
  // the slot. Ten in separate reads: ten pongs.
  std::string pings;
  std::vector<Item> delivered;
  std::vector<Item> pongs;
  for (int i = 0; i < 10; ++i) {
    pings += ping("payload-" + std::to_string(i));
    delivered.push_back({MessageKind::ping, "payload-" + std::to_string(i)});
    pongs.push_back({MessageKind::pong, "payload-" + std::to_string(i)});
  }
  cases.push_back({"2.10 ten pings in one read", pings, delivered, {pongs.back()}});
  // Every ping is 11 bytes, two of header and nine of payload, so each read holds exactly one.
  // That works only while the numbers have a single digit: "payload-10" would shift the later
  // reads off the frame borders.
  cases.push_back({"2.11 ten pings in ten reads", pings, delivered, pongs, {}, {}, ping("payload-0").size()});
  return cases;
}

// In the first byte RSV1 is 0x40, RSV2 0x20 and RSV3 0x10, so 0xD2 is FIN, RSV1, RSV3 and binary.
// The pings behind some bad frames must be neither delivered nor answered, since the error ends
// the stream.
std::vector<Case> reserved_bit_cases() {
  return {
      {"3.1 RSV1 on text", frame(0xC1, "Hello"), {}, {}, {}, RSV},
      {"3.2 RSV2 after a good text", text("Hello") + frame(0xA1, "Hello") + ping(""), {{MessageKind::text, "Hello"}},
       {}, {}, RSV},
      {"3.3 RSV3 after a good text, one byte a read", text("Hello") + frame(0x91, "Hello") + ping(""),
       {{MessageKind::text, "Hello"}}, {}, {}, RSV, 1},
      {"3.4 RSV1+3 on binary", frame(0xD2, pattern(1024)), {}, {}, {}, RSV},
      {"3.5 RSV all on binary", frame(0xF2, "\x00\xff"), {}, {}, {}, RSV},
      {"3.6 RSV on ping", frame(0xE9, "Hello"), {}, {}, {}, RSV},
      {"3.7 RSV on close", frame(0xF8, code(1000)), {}, {}, {}, RSV},
  };
}

std::vector<Case> opcode_cases() {
  std::vector<Case> cases;
  for (int op : {3, 4, 5, 6, 7}) {
    cases.push_back({"4.1 data opcode " + std::to_string(op), frame(static_cast<std::uint8_t>(0x80 | op), ""), {},
                     {}, {}, PROTO + "Encountered invalid opcode: " + std::to_string(op)});
  }
  // The good text in front shows that messages before the bad frame are still delivered. The error
  // names the opcode in decimal: 0x8B is reported as 11.
  for (int op : {11, 12, 13, 14, 15}) {
    cases.push_back({"4.2 control opcode " + std::to_string(op),
                     text("Hello") + frame(static_cast<std::uint8_t>(0x80 | op), "reserved") + ping(""),
                     {{MessageKind::text, "Hello"}}, {}, {}, PROTO + "Encountered invalid opcode: " + std::to_string(op)});
  }
  // Refused from the frame's first two bytes: the payload is never awaited.
  cases.push_back({"4.x reserved opcode, head only", std::string("\x85\x7f\x00\x00\x00\x00\x00\x00\x10\x00", 10),
                   {}, {}, {}, PROTO + "Encountered invalid opcode: 5"});
  return cases;
}

// Control frames may stand between the fragments of a message and are delivered before it, but may
// not be fragmented themselves. A new text or binary frame inside an unfinished message is an
// error that names the newcomer's kind, not that of the open message.
std::vector<Case> fragmentation_cases() {
  return {
      {"5.1 ping in two fragments", frame(0x09, "frag") + frame(0x80, "ment"), {}, {}, {}, FRAGMENTED},
      {"5.2 pong in two fragments", frame(0x0A, "frag") + frame(0x80, "ment"), {}, {}, {}, FRAGMENTED},
      {"5.3 text in two fragments", text_part("frag") + last("ment"), {{MessageKind::text, "fragment"}}},
      {"5.4 text in two fragments, one byte a read", text_part("frag") + last("ment"),
       {{MessageKind::text, "fragment"}}, {}, {}, {}, 1},
      {"5.5 binary in many fragments", binary_part("a") + more("b") + more("") + more("c") + last("d"),
       {{MessageKind::binary, "abcd"}}},
      {"5.6 ping between fragments", text_part("frag") + ping("between") + last("ment"),
       {{MessageKind::ping, "between"}, {MessageKind::text, "fragment"}}, {{MessageKind::pong, "between"}}},
      {"5.7 ping between fragments, one byte a read", text_part("frag") + ping("between") + last("ment"),
       {{MessageKind::ping, "between"}, {MessageKind::text, "fragment"}}, {{MessageKind::pong, "between"}}, {}, {}, 1},
      {"5.8 pong between fragments", binary_part("fr") + pong("x") + last("ag"),
       {{MessageKind::pong, "x"}, {MessageKind::binary, "frag"}}},
      {"5.9 continuation with FIN, nothing to continue", last("stray") + text("after"), {}, {}, {},
       PROTO + "Continue frame but nothing to continue"},
      {"5.10 continuation without FIN, nothing to continue", more("stray"), {}, {}, {},
       PROTO + "Continue frame but nothing to continue"},
      {"5.11 continuation after a whole message", text("whole") + last("stray"), {{MessageKind::text, "whole"}}, {},
       {}, PROTO + "Continue frame but nothing to continue"},
      {"5.12 text starting inside a text", text_part("one") + text("two"), {}, {}, {},
       PROTO + "While waiting for more fragments received: TEXT"},
      {"5.13 binary starting inside a text", text_part("one") + binary_part("two"), {}, {}, {},
       PROTO + "While waiting for more fragments received: BINARY"},
      {"5.14 text starting inside a binary", binary_part("one") + text_part("two") + last("x"), {}, {}, {},
       PROTO + "While waiting for more fragments received: TEXT"},
      {"5.15 empty fragments", text_part("") + more("") + last(""), {{MessageKind::text, ""}}},
      {"5.16 two messages back to back", text_part("a") + last("b") + binary_part("c") + last("d"),
       {{MessageKind::text, "ab"}, {MessageKind::binary, "cd"}}},
      {"5.17 close between fragments", text_part("frag") + close(code(1000)),
       {{MessageKind::close, code(1000)}}, {}, code(1000)},
      {"5.18 whole binary inside a binary", binary_part("one") + binary("two"), {}, {}, {},
       PROTO + "While waiting for more fragments received: BINARY"},
  };
}

// Splits `s` into one-byte fragments of a text message.
std::string fragmented_text(std::string_view s) {
  // No first byte to split off here, so the empty text goes out as one whole frame.
  if (s.empty()) return text("");
  std::string out = text_part(s.substr(0, 1));
  // Stops one short of the end, leaving the last byte for the frame with FIN: "abc" becomes 01
  // with 'a', 00 with 'b' and 80 with 'c'. A single byte has no later frame, so its only one gets
  // FIN set in place, 0x01 turning into 0x81.
  for (std::size_t i = 1; i + 1 < s.size(); ++i) out += more(s.substr(i, 1));
  if (s.size() > 1) out += last(s.substr(s.size() - 1));
  else out[0] = static_cast<char>(0x81);
  return out;
}

std::vector<Case> utf8_cases() {
  std::vector<Case> cases;
  // Valid texts, whole and fragmented at every byte.
  const std::string valid[] = {
      "",
      "Hello-\xc2\xb5@\xc3\x9f\xc3\xb6\xc3\xa4\xc3\xbc\xc3\xa0\xc3\xa1-UTF-8!!",
      "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5",  // kosme
      "\x7f",                                          // U+007F
      "\xc2\x80",                                      // U+0080
      "\xdf\xbf",                                      // U+07FF
      "\xe0\xa0\x80",                                  // U+0800
      "\xed\x9f\xbf",                                  // U+D7FF
      "\xee\x80\x80",                                  // U+E000
      "\xef\xbf\xbd",                                  // U+FFFD
      "\xef\xbf\xbf",                                  // U+FFFF
      "\xf0\x90\x80\x80",                              // U+10000
      "\xf4\x8f\xbf\xbf",                              // U+10FFFF
  };
  int n = 0;
  for (const std::string& s : valid) {
    ++n;
    cases.push_back({"6.valid." + std::to_string(n), text(s), {{MessageKind::text, s}}});
    // Here a character of several bytes is spread over frames, so the check must carry a half-read
    // sequence from one fragment to the next.
    cases.push_back({"6.valid." + std::to_string(n) + " by byte", fragmented_text(s), {{MessageKind::text, s}}});
  }
  // In one entry the literal is split before the "a" because a hex escape would otherwise swallow
  // it as another digit.
  const std::string invalid[] = {
      "\x80",                  // lone continuation
      "\xbf",                  // lone continuation
      "\xc0\xaf",              // overlong '/'
      "\xc1\xbf",              // overlong
      "\xe0\x80\xaf",          // overlong 3-byte
      "\xe0\x9f\xbf",          // overlong 3-byte
      "\xf0\x80\x80\xaf",      // overlong 4-byte
      "\xf0\x8f\xbf\xbf",      // overlong 4-byte
      "\xed\xa0\x80",          // U+D800 surrogate
      "\xed\xbf\xbf",          // U+DFFF surrogate
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "\xf5\x80\x80\x80",      // never a lead byte
      "\xfe",                  // never in UTF-8
      "\xff",                  // never in UTF-8
      "\xce\xba\xe1\xbd",      // cut short at the end
      "\xe1\xbd\xb9\xed\xa0\x80\xcf",
      "a\xc2",                 // cut short
      "\xc2" "a",              // lead byte without continuation
      "\xf0\x9f\x98",          // 3 of 4 bytes
  };
  n = 0;
  for (const std::string& s : invalid) {
    ++n;
    cases.push_back({"6.invalid." + std::to_string(n), text(s), {}, {}, {}, UTF8});
    // Texts that are merely cut short, such as "a" and C2, can be refused only at the final
    // fragment, as a later byte could still complete them.
    cases.push_back({"6.invalid." + std::to_string(n) + " by byte", fragmented_text(s), {}, {}, {}, UTF8});
  }
  // The message is refused at the fragment that breaks it, before its end
  // has arrived.
  cases.push_back({"6.fail fast", text_part("\xce\xba\xe1\xbd\xb9") + more("\xed\xa0\x80"), {}, {}, {}, UTF8});
  cases.push_back({"6.fail fast, no final fragment", text_part("ok") + more("\xc0\xaf"), {}, {}, {}, UTF8});
  // Binary is never checked.
  cases.push_back({"6.binary not checked", binary("\xed\xa0\x80\xff"), {{MessageKind::binary, "\xed\xa0\x80\xff"}}});
  return cases;
}

std::vector<Case> close_cases() {
  // Characters of several bytes, so that the reason's UTF-8 is really decoded. The reply echoes
  // the code alone, without this reason.
  const std::string reason = "a reason \xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";
  // A reason of 123 bytes with the two of the code fills the 125 a control frame may hold. In 7.15
  // the close reply takes the slot from the unwritten pong, so `written` stays empty; in 7.16 the
  // read ends after the ping and its pong gets out first. An error after the close leaves the
  // queued reply in place.
  std::vector<Case> cases = {
      {"7.1 close without payload", close(""), {{MessageKind::close, ""}}, {}, ""},
      {"7.2 close 1000", close(code(1000)), {{MessageKind::close, code(1000)}}, {}, code(1000)},
      {"7.3 close with reason", close(code(1000, reason)), {{MessageKind::close, code(1000, reason)}}, {}, code(1000)},
      {"7.4 close with reason of 123 bytes", close(code(1000, filled(123))),
       {{MessageKind::close, code(1000, filled(123))}}, {}, code(1000)},
      {"7.5 close with 124-byte reason", close(code(1000, filled(124))), {}, {}, {}, TOO_BIG},
      {"7.6 close of one byte", close("\x03"), {}, {}, {}, PROTO + "Invalid close sequence"},
      {"7.7 close with invalid UTF-8 reason", close(code(1000, "\xce\xba\xe1\xbd\xb9\xed\xa0\x80")), {}, {}, {}, UTF8},
      {"7.8 close with cut-short reason", close(code(1000, "ok\xc2")), {}, {}, {}, UTF8},
      {"7.9 text after close", close(code(1000)) + text("late"), {{MessageKind::close, code(1000)}}, {}, code(1000),
       AFTER_CLOSE},
      {"7.10 close after close", close(code(1000)) + close(code(1000)), {{MessageKind::close, code(1000)}}, {},
       code(1000), AFTER_CLOSE},
      {"7.11 ping after close: no pong", close("") + ping("x"), {{MessageKind::close, ""}}, {}, "", AFTER_CLOSE},
      {"7.12 fragment after close", close("") + text_part("x"), {{MessageKind::close, ""}}, {}, "", AFTER_CLOSE},
      {"7.13 frame after close, in reads of 1", close("") + text("late"), {{MessageKind::close, ""}}, {}, "",
       AFTER_CLOSE, 1},
      {"7.14 close in two fragments", frame(0x08, code(1000)) + last(""), {}, {}, {}, FRAGMENTED},
      {"7.15 ping then close in one read", ping("p") + close(code(1001)),
       {{MessageKind::ping, "p"}, {MessageKind::close, code(1001)}}, {}, code(1001)},
      {"7.16 ping, read, close", ping("p") + close(code(1001)), {{MessageKind::ping, "p"}, {MessageKind::close, code(1001)}},
       {{MessageKind::pong, "p"}}, code(1001), {}, ping("p").size()},
      {"7.17 whole binary after close", close("") + binary("late"), {{MessageKind::close, ""}}, {}, "", AFTER_CLOSE},
  };
  // Codes a peer may send are echoed; the others get 1002 back. Either way
  // the close is delivered as it came.
  const std::uint16_t echoed[] = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999};
  for (std::uint16_t c : echoed) {
    cases.push_back({"7.echo code " + std::to_string(c), close(code(c)), {{MessageKind::close, code(c)}}, {},
                     code(c)});
  }
  // Refused concerns the reply only: the close is delivered and no error is raised. 1005 arrives
  // as 03 ED and is answered with 03 EA, which is 1002. Several values sit right next to the
  // accepted ranges, such as 999, 2999 and 5000.
  const std::uint16_t refused[] = {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535};
  for (std::uint16_t c : refused) {
    cases.push_back({"7.refused code " + std::to_string(c), close(code(c)), {{MessageKind::close, code(c)}}, {},
                     code(1002)});
  }
  return cases;
}

// Cases 10.3 to 10.6 each break two rules at once and so pin down the order of the checks: after a
// close, reserved bits, mask, fragmented control, size. The oversized frames are refused from
// their ten header bytes alone. In 10.10 the second frame stops after "par", which is no error,
// just input still awaited.
std::vector<Case> misc_cases() {
  return {
      {"10.1 masked text from the server", frame(0x81, "Hello", true), {}, {}, {},
       PROTO + "Received a masked frame from server"},
      {"10.2 masked ping from the server", frame(0x89, "", true), {}, {}, {},
       PROTO + "Received a masked frame from server"},
      // The checks on a whole frame come in a fixed order.
      {"10.3 reserved bits before mask", frame(0xC1, "x", true), {}, {}, {}, RSV},
      {"10.4 after-close before reserved bits", close("") + frame(0xC1, "x"), {{MessageKind::close, ""}}, {}, "",
       AFTER_CLOSE},
      {"10.5 mask before fragmented control", frame(0x09, "x", true), {}, {}, {},
       PROTO + "Received a masked frame from server"},
      {"10.6 fragmented before too big", frame(0x09, filled(200)), {}, {}, {}, FRAGMENTED},
      {"10.7 frame announcing 16 MiB + 1",
       std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10), {}, {}, {},
       "Space limit exceeded: Message too long: 16777217 > 16777216"},
      {"10.8 frame announcing 2^63", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), {}, {}, {},
       "Space limit exceeded: Message too long: 9223372036854775808 > 16777216"},
      // A frame of exactly 16 MiB passes the limit.
      {"10.9 binary of 16 MiB", binary(filled(MAX_FRAME_PAYLOAD, 'm')),
       {{MessageKind::binary, filled(MAX_FRAME_PAYLOAD, 'm')}}, {}, {}, {}, 65536},
      {"10.10 stream cut inside a frame", text("ok") + text("partial").substr(0, 5), {{MessageKind::text, "ok"}}},
      {"10.11 masked binary from the server", frame(0x82, "Hello", true), {}, {}, {},
       PROTO + "Received a masked frame from server"},
      // Long enough, or followed by enough in the same read, for the reader
      // to take the frame whole in one step: the mask is refused there too.
      {"10.12 long masked binary", frame(0x82, filled(300), true), {}, {}, {},
       PROTO + "Received a masked frame from server"},
      {"10.13 masked binary, more behind it", frame(0x82, "Hello", true) + binary(filled(200)), {}, {}, {},
       PROTO + "Received a masked frame from server"},
  };
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Puts the case's id on every failure in this scope; without it a mismatch would not tell
    // which row of the table it came from.
    SCOPED_TRACE(c.id);
    const Outcome got = run(c.peer, c.chunk);
    // EXPECT rather than ASSERT, so one mismatch hides neither the other fields nor the cases
    // after it.
    EXPECT_EQ(got.delivered, c.delivered);
    EXPECT_EQ(got.written, c.written);
    EXPECT_EQ(got.queued_close, c.queued_close);
    EXPECT_EQ(got.error, c.error);
    // Delivery does not depend on how the bytes are cut up (pongs do: the
    // slot keeps the newest).
    if (c.peer.size() <= 4096) {
      // `written` is left out of this second run: case 2.10 yields one pong when read at once, but
      // ten when read byte by byte.
      const Outcome bytewise = run(c.peer, 1);
      EXPECT_EQ(bytewise.delivered, c.delivered) << "one byte a read";
      EXPECT_EQ(bytewise.queued_close, c.queued_close) << "one byte a read";
      EXPECT_EQ(bytewise.error, c.error) << "one byte a read";
    }
  }
}

// Each group builds its table only when its test runs, so the 16 MiB payloads of the last group
// are not held during the others.
TEST(Conformance, Framing) { check(framing_cases()); }
TEST(Conformance, PingsAndPongs) { check(ping_cases()); }
TEST(Conformance, ReservedBits) { check(reserved_bit_cases()); }
TEST(Conformance, Opcodes) { check(opcode_cases()); }
TEST(Conformance, Fragmentation) { check(fragmentation_cases()); }
TEST(Conformance, Utf8) { check(utf8_cases()); }
TEST(Conformance, Closing) { check(close_cases()); }
TEST(Conformance, Misc) { check(misc_cases()); }

}  // namespace
}  // namespace tandrel::ws
