// The real wsshim against a bridge whose hello texts are long: up to the
// hello's bound the run ends as it would with a short text, and the one
// line that shows the text stays short and says how long it was; past the
// bound (tens of MiB) the hello is refused, and the shim never holds it.
// Under a supervisor that restarts it every few seconds, anything more
// fills the memory or the disk.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A frame head as the bridge writes it, unmasked, the length in its 64-bit form.
std::string frame_head(bool fin, unsigned opcode, std::uint64_t length) {
  std::string out{static_cast<char>((fin ? 0x80 : 0x00) | opcode), static_cast<char>(127)};
  for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  return out;
}

// A hello whose text under `key` is `unit` repeated to `bytes`.
struct LongHello {
  std::string head;  // the hello up to the text's key
  std::string key;
  std::string unit;
  std::string tail;  // after the text's closing quote
  std::size_t bytes = 60 * 1024;
};

constexpr std::size_t kFragmentBytes = kMiB;

struct Outcome {
  Finished run;
  std::size_t message_bytes = 0;
  long own_peak_kib = 0;  // this process's, when the shim started
  // The shim's own VmHWM just before the message's last fragment: its
  // peak while reading, where the rusage figure can only say that it was
  // below this process's.
  std::optional<long> reading_peak_kib;
};

// Answers the shim's hello with `hello` as one text message, in fragments
// sent from one small buffer, so that this process never holds the message.
// An accepted hello is then closed from the bridge's side.
Outcome answer_with(const LongHello& hello) {
  Bridge bridge;
  auto shim = start_wsshim(shim_options(bridge.url()));
  if (!shim) {
    Outcome failed;
    failed.run.err = shim.error();
    return failed;
  }
  Outcome outcome;
  if (!bridge.accept(10s) || !bridge.open() || !bridge.read_frame(5s)) {
    outcome.run = shim->wait(1s);
    return outcome;
  }

  const std::string before = hello.head + "\"" + hello.key + "\":\"";
  const std::string after = "\"" + hello.tail;
  std::string fragment;
  while (fragment.size() + hello.unit.size() <= std::min(kFragmentBytes, hello.bytes)) fragment += hello.unit;
  const std::size_t fragments = hello.bytes / fragment.size();
  bool sent = bridge.send(frame_head(false, 0x1, before.size())) && bridge.send(before);
  for (std::size_t i = 0; sent && i < fragments; ++i)
    sent = bridge.send(frame_head(false, 0x0, fragment.size())) && bridge.send(fragment);
  // The message ends with the last fragment: the shim is still there.
  outcome.reading_peak_kib = peak_resident_kib(shim->pid());
  sent = sent && bridge.send(frame_head(true, 0x0, after.size())) && bridge.send(after);

  if (sent && shim->wait_for_err("bridge resolved", 30s)) bridge.send(std::string("\x88\x00", 2));
  outcome.run = shim->wait(30s);
  outcome.message_bytes = before.size() + fragment.size() * fragments + after.size();
  return outcome;
}

// The first line of `text` that holds `needle`.
std::string_view line_with(std::string_view text, std::string_view needle) {
  const auto at = text.find(needle);
  if (at == text.npos) return {};
  const auto start = text.rfind('\n', at) + 1;  // npos + 1 == 0
  const auto end = text.find('\n', at);
  return text.substr(start, end == text.npos ? text.npos : end - start);
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(E2eBridgeText, LongHelloTextsAreShownShort) {
  struct Case {
    const char* name;
    LongHello hello;
    int status;
    std::string line;  // the line that shows the text, without its line break
  };
  // 60 KiB of "e" as the reason for a rejection; 60 KiB of U+0080, which
  // the log escapes one by one as \u{80}, as the resolved address.
  const Case cases[] = {
      {"error", {R"({"v":1,"ok":false,)", "error", "e", "}"}, 1,
       "Error: bridge rejected handshake: " + std::string(256, 'e') + "... (61440 bytes)"},
      {"ip", {R"({"v":1,"ok":true,)", "ip", "\xc2\x80", R"(,"login_port":9000,"world_port":9001})"}, 0,
       "bridge resolved 127.0.0.1 → " + repeated(R"(\u{80})", 128) + "... (61440 bytes) (login=9000, world=9001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = answer_with(c.hello).run;
    const std::string head_of_err = run.err.substr(0, 4000);
    EXPECT_FALSE(run.timed_out) << head_of_err;
    EXPECT_EQ(run.status, c.status) << head_of_err;
    EXPECT_TRUE(line_with(run.err, c.line.substr(0, 20)).ends_with(c.line)) << head_of_err;
    // Everything the run wrote: a few short lines.
    EXPECT_LT(run.err.size(), 4096u) << head_of_err;
  }
}

// The bound to the byte: a whole hello of 64 KiB is read (and here refused
// by the bridge in its own words), one byte more or twice as much is not.
TEST(E2eBridgeText, HelloBoundIs64KiBToTheByte) {
  const std::string head = R"({"v":1,"ok":false,)";
  // The message around the text: head, "error":", then "}.
  const std::size_t around = head.size() + std::string(R"("error":"")").size() + 1;
  struct Case {
    std::size_t message_bytes;
    std::string line;
  };
  const Case cases[] = {
      {65536, "Error: bridge rejected handshake: " + std::string(256, 'e') + "... (" +
                  std::to_string(65536 - around) + " bytes)"},
      {65537, "Error: handshake reply too long: 65537 bytes (at most 65536)"},
      {131072, "Error: handshake reply too long: 131072 bytes (at most 65536)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_bytes);
    const Outcome outcome = answer_with({head, "error", "e", "}", c.message_bytes - around});
    ASSERT_EQ(outcome.message_bytes, c.message_bytes);
    const Finished& run = outcome.run;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1) << run.err.substr(0, 4000);
    EXPECT_TRUE(line_with(run.err, c.line.substr(0, 20)).ends_with(c.line)) << run.err.substr(0, 4000);
  }
}

// A hello far longer than any hello is refused as soon as it is over the
// bound, and costs no more memory than a short one: it is never held.
TEST(E2eBridgeText, HelloOverTheBoundIsRefusedAndNeverHeld) {
  // 60 MiB of "e" under a key the reader would show or skip alike.
  LongHello huge{R"({"v":1,"ok":false,)", "error", "e", "}", 60 * kMiB};
  const Outcome refused = answer_with(huge);
  const Finished& run = refused.run;
  const std::string head_of_err = run.err.substr(0, 4000);
  EXPECT_FALSE(run.timed_out) << head_of_err;
  EXPECT_EQ(run.status, 1) << head_of_err;
  EXPECT_NE(run.err.find("Error: handshake reply too long: " + std::to_string(refused.message_bytes) +
                         " bytes (at most 65536)\n"),
            std::string::npos)
      << head_of_err;
  EXPECT_LT(run.err.size(), 4096u) << head_of_err;

  // Against a hello under the bound, both read from the shim's own
  // VmHWM while it reads (a sanitizer's shim is larger, both alike).
  const Outcome baseline = answer_with({R"({"v":1,"ok":false,)", "error", "e", "}"});
  EXPECT_EQ(baseline.run.status, 1) << baseline.run.err.substr(0, 4000);
  ASSERT_TRUE(refused.reading_peak_kib && baseline.reading_peak_kib) << "the shim ended before its peak was read";
  RecordProperty("refused_peak_rss_kib", std::to_string(*refused.reading_peak_kib));
  RecordProperty("baseline_peak_rss_kib", std::to_string(*baseline.reading_peak_kib));
  std::printf("hello of 60 MiB: peak %ld KiB resident while reading; of 60 KiB: %ld KiB\n",
              *refused.reading_peak_kib, *baseline.reading_peak_kib);
  // Held, the message would add its 60 MiB; read and let go, it adds next
  // to nothing (0.2 MiB here), or some MiB under a sanitizer, which keeps
  // freed memory back for a while.
  EXPECT_LT(*refused.reading_peak_kib, *baseline.reading_peak_kib + 16 * 1024);
}

}  // namespace
}  // namespace wsshim_e2e
