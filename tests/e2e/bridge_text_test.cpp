// The real wsshim against a bridge whose hello texts run to tens of MiB:
// the run ends as it would with a short text, the one line that shows the
// text stays short and says how long the text was, and the shim needs no
// more memory than reading the message takes: no copy of the text, whole,
// decoded or escaped. Under a supervisor that restarts it every few
// seconds, anything more fills the memory or the disk.

#include "raw_bridge.hpp"
#include "relay_fixture.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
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

// A hello whose text under `key` is `unit` repeated to 40 MiB.
struct LongHello {
  std::string head;  // the hello up to the text's key
  std::string key;
  std::string unit;
  std::string tail;  // after the text's closing quote
};

constexpr std::size_t kTextBytes = 40 * kMiB;
constexpr std::size_t kFragmentBytes = kMiB;

struct Outcome {
  Finished run;
  std::size_t message_bytes = 0;
  long own_peak_kib = 0;  // this process's, when the shim started
};

// Answers the shim's hello with `hello` as one text message, in fragments
// sent from one small buffer, so that this process never holds the message.
// An accepted hello is then closed from the bridge's side.
Outcome answer_with(const LongHello& hello) {
  // A child started by posix_spawn reports at least its parent's peak at
  // that moment: the shim's figure is its own only when it is higher.
  rusage own{};
  ::getrusage(RUSAGE_SELF, &own);
  RawBridge bridge;
  auto shim = start_wsshim(shim_options(bridge.url()));
  if (!shim) {
    Outcome failed;
    failed.run.err = shim.error();
    return failed;
  }
  if (!bridge.accept(10s) || !bridge.open() || !bridge.read_frame(5s)) return {shim->wait(1s)};

  const std::string before = hello.head + "\"" + hello.key + "\":\"";
  const std::string after = "\"" + hello.tail;
  std::string fragment;
  while (fragment.size() + hello.unit.size() <= kFragmentBytes) fragment += hello.unit;
  const std::size_t fragments = kTextBytes / fragment.size();
  bool sent = bridge.send(frame_head(false, 0x1, before.size())) && bridge.send(before);
  for (std::size_t i = 0; sent && i < fragments; ++i)
    sent = bridge.send(frame_head(false, 0x0, fragment.size())) && bridge.send(fragment);
  sent = sent && bridge.send(frame_head(true, 0x0, after.size())) && bridge.send(after);

  if (sent && shim->wait_for_err("bridge resolved", 30s)) bridge.send(std::string("\x88\x00", 2));
  return {shim->wait(30s), before.size() + fragment.size() * fragments + after.size(), own.ru_maxrss};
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

TEST(E2eBridgeText, LongHelloTextsAreShownShortAndNeverHeld) {
  struct Case {
    const char* name;
    LongHello hello;
    int status;
    std::string line;  // the line that shows the text, without its line break
  };
  // 40 MiB of "e" as the reason for a rejection; 40 MiB of U+0080, which
  // the log escapes one by one as \u{80}, as the resolved address.
  const Case cases[] = {
      {"error", {R"({"v":1,"ok":false,)", "error", "e", "}"}, 1,
       "Error: bridge rejected handshake: " + std::string(256, 'e') + "... (41943040 bytes)"},
      {"ip", {R"({"v":1,"ok":true,)", "ip", "\xc2\x80", R"(,"login_port":9000,"world_port":9001})"}, 0,
       "bridge resolved 127.0.0.1 → " + repeated(R"(\u{80})", 128) + "... (41943040 bytes) (login=9000, world=9001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome shown = answer_with(c.hello);
    const Finished& run = shown.run;
    const std::string head_of_err = run.err.substr(0, 4000);
    EXPECT_FALSE(run.timed_out) << head_of_err;
    EXPECT_EQ(run.status, c.status) << head_of_err;
    EXPECT_TRUE(line_with(run.err, c.line.substr(0, 20)).ends_with(c.line)) << head_of_err;
    // Everything the run wrote: a few short lines, not megabytes.
    EXPECT_LT(run.err.size(), 4096u) << head_of_err;

    // The same message with the text under a key that is skipped costs what
    // the WebSocket layer needs to read it (its storage doubles as the
    // message grows, so the peak is well above the message size, and more
    // under a sanitizer). Keeping, decoding or escaping the whole text would
    // add tens of MiB to that.
    // Measured second, so that anything this process gained in between
    // can only raise the baseline.
    LongHello skipped = c.hello;
    skipped.key = "note";
    const Outcome baseline = answer_with(skipped);
    EXPECT_EQ(baseline.run.status, c.status) << baseline.run.err.substr(0, 4000);

    RecordProperty(std::string(c.name) + "_peak_rss_kib", std::to_string(run.peak_rss_kib));
    RecordProperty(std::string(c.name) + "_skipped_peak_rss_kib", std::to_string(baseline.run.peak_rss_kib));
    std::printf("%s of 40 MiB: peak %ld KiB resident, %ld KiB with the text skipped (message %zu bytes)\n", c.name,
                run.peak_rss_kib, baseline.run.peak_rss_kib, shown.message_bytes);
    EXPECT_GT(run.peak_rss_kib, shown.own_peak_kib) << "the shim's peak is hidden by this process's own";
    EXPECT_LT(run.peak_rss_kib, baseline.run.peak_rss_kib + 4 * 1024);
  }
}

}  // namespace
}  // namespace wsshim_e2e
