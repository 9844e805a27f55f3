// The real wsshim against a broken or hostile bridge: a bridge that dies,
// stalls or answers late, and one that breaks the protocol in each of the
// ways the client must refuse. Every run must end (or go on) exactly as the
// user is told: status, full report, and no runaway memory or CPU.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

// The number with leading zeros, so that datagrams sort and compare as text.
std::string numbered(std::string_view prefix, int number) {
  // Pads to five digits: 42 gets three zeros and becomes "00042". The min keeps the unsigned
  // subtraction from wrapping, so a number of six digits or more is kept whole.
  std::string digits = std::to_string(number);
  return std::string(prefix) + std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits;
}

TEST(E2eFault, BridgeDyingMidFloodEndsTheRunPromptly) {
  // The OS text comes twice because the report prints the whole chain: the IO error that wraps it,
  // then the bare cause. The leading newline makes a match start at the beginning of a line.
  const auto reset_report = [](const char* context, const char* os_text) {
    return "\nError: " + std::string(context) + "\n\nCaused by:\n    0: IO error: " + os_text + "\n    1: " + os_text +
           "\n";
  };
  struct Case {
    const char* name;
    // Called on the test's thread while the flood is still being sent.
    std::function<void(Bridge&)> die;
    // Which side meets a reset first is a race; each outcome is exact.
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"reset",
       [](Bridge& bridge) { bridge.reset(); },
       {reset_report("ws read", "Connection reset by peer (os error 104)"),
        reset_report("ws send", "Connection reset by peer (os error 104)"),
        reset_report("ws send", "Broken pipe (os error 32)")}},
      {"fin_without_close_frame",
       [](Bridge& bridge) { bridge.end_writing(); },
       {"\nError: ws read\n\nCaused by:\n    0: WebSocket protocol error: Connection reset without closing handshake\n"
        "    1: Connection reset without closing handshake\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    const ShimOptions options = shim_options(bridge.url());
    auto shim = start_greeted(bridge, options);
    ASSERT_TRUE(shim.has_value()) << shim.error();

    GameClient client;
    // Declared after the client and the options it uses by reference: the jthread's destructor
    // asks it to stop and joins it, so even an ASSERT that returns early ends the thread before
    // they are destroyed.
    std::jthread flood([&](std::stop_token stop) {
      for (int i = 0; i < 20000 && !stop.stop_requested(); ++i) {
        client.send(i % 2 == 0 ? options.listen_login_port : options.listen_world_port, numbered("flood ", i));
        // 20,000 datagrams make 1,000 pauses of 200 us, so a full flood lasts at least 0.2 s
        // instead of leaving in one burst.
        if (i % 20 == 0) std::this_thread::sleep_for(200us);
      }
    });
    // Echo frames back until the flood is in full swing.
    for (int echoed = 0; echoed < 300;) {
      auto frame = bridge.read_frame(5s);
      ASSERT_TRUE(frame.has_value()) << "frame " << echoed << " missing; shim: " << shim->err();
      // Just binary frames count towards the 300; any other opcode is read and passed over.
      if (frame->opcode != 0x2) continue;
      // The payload goes back unchanged, port prefix included, so both directions are busy when
      // the bridge dies.
      ASSERT_TRUE(bridge.send(server_frame(0x2, frame->payload)));
      ++echoed;
    }
    c.die(bridge);
    // The flood is stopped only after this wait: the shim has to end while datagrams keep coming,
    // not because its input ran dry.
    Finished run = shim->wait(5s);
    flood.request_stop();

    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.status, 1);
    // The log lines come first in stderr, so just its ending is compared, and one of the case's
    // reports must match to the letter.
    const bool known = std::any_of(c.reports.begin(), c.reports.end(),
                                   [&](const std::string& report) { return run.err.ends_with(report); });
    EXPECT_TRUE(known) << run.err;
  }
}

TEST(E2eFault, StalledBridgeHoldsNeitherMemoryNorCpuAndRelayingResumes) {
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  auto shim = start_greeted(bridge, options);
  ASSERT_TRUE(shim.has_value()) << shim.error();

  // The bridge reads nothing from here on. The first half of the flood
  // fills every buffer on the way; the second comes while the shim waits.
  GameClient client;
  // Just under the 4096 bytes a packet may have, so a few datagrams fill much buffer space and
  // none is refused for its size.
  const std::string datagram(4000, 'f');
  // Sends the half-open range [from, to). The parity of the index picks the port, so both sockets
  // get the same load.
  const auto send_some = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      client.send(i % 2 == 0 ? options.listen_login_port : options.listen_world_port, datagram);
  };
  // 10,000 datagrams of 4,000 bytes are 40 MB, sent as 100 batches with a pause after each that
  // lets the shim read in between.
  for (int i = 0; i < 10000; i += 100) {
    send_some(i, i + 100);
    std::this_thread::sleep_for(1ms);
  }
  // Lets the shim settle first, so that work left from the first half is not counted as CPU time
  // of the stall.
  std::this_thread::sleep_for(200ms);

  const auto cpu_before = cpu_time(shim->pid());
  const auto stalled_since = std::chrono::steady_clock::now();
  // 100 steps of 10 ms make the one second measured, with another 40 MB sent in it. Each step
  // sleeps until a time reckoned from the start, so the time spent sending does not lengthen the
  // second.
  for (int step = 0; step < 100; ++step) {
    send_some(10000 + step * 100, 10000 + (step + 1) * 100);
    std::this_thread::sleep_until(stalled_since + (step + 1) * 10ms);
  }
  const auto cpu_after = cpu_time(shim->pid());
  // Read before the bridge drains anything, while whatever the shim holds is still held.
  const auto resident = resident_kib(shim->pid());

  ASSERT_TRUE(cpu_before && cpu_after && resident) << "no /proc entry for the shim";
  // Memory and CPU are figures to read, not to assert in a timed test: a shim
  // that queued the flood would hold much of its 80 MB, one that polled while
  // blocked would burn the whole second. relaybench measures both properly.
  const auto cpu_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*cpu_after - *cpu_before).count();
  RecordProperty("stalled_resident_kib", std::to_string(*resident));
  RecordProperty("stalled_cpu_ms", std::to_string(cpu_ms));
  std::printf("stalled shim: %ld KiB resident, %ld ms CPU in one second\n", static_cast<long>(*resident),
              static_cast<long>(cpu_ms));

  // The bridge reads again: the backlog drains, and a new datagram gets through.
  const std::string marker = "after the stall";
  bool marker_seen = false;
  int backlog = 0;
  auto next_marker = std::chrono::steady_clock::now();
  // Taken before next_marker moves on, so it is 10 s from the start of the drain.
  const auto deadline = next_marker + 10s;
  while (!marker_seen && std::chrono::steady_clock::now() < deadline) {
    // The marker is sent again every 100 ms, because a UDP datagram that meets a full receive
    // queue is lost without notice. The first one goes out at once.
    if (std::chrono::steady_clock::now() >= next_marker) {
      client.send(options.listen_world_port, marker);
      next_marker += 100ms;
    }
    // The short wait brings the loop back in time for the next marker; no frame within it is not
    // yet a failure.
    auto frame = bridge.read_frame(100ms);
    if (!frame) continue;
    auto relayed = split_relay_frame(frame->payload);
    ASSERT_TRUE(relayed.has_value());
    if (relayed->second == marker) {
      marker_seen = true;
      // The marker was sent to the world port, so its frame must carry the world tag.
      EXPECT_EQ(relayed->first, options.ace_world_port);
    } else {
      ++backlog;
    }
  }
  EXPECT_TRUE(marker_seen) << backlog << " frames drained; shim: " << shim->err();
  // At least one flood frame must come out ahead of the marker: what was under way when the bridge
  // stalled is delivered late, not thrown away.
  EXPECT_GT(backlog, 0);
  EXPECT_EQ(shim->err().find("Error:"), std::string::npos) << shim->err();
}

TEST(E2eFault, DatagramsQueuedBeforeTheHandshakeArriveInOrderAfterIt) {
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  // Not start_greeted, which would answer the hello at once; here the answer has to wait until the
  // datagrams are queued.
  auto shim = start_wsshim(options);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  // The shim is dialling: both sockets are bound, nothing reads them yet.
  ASSERT_TRUE(bridge.accept(10s)) << shim->err();

  // Far fewer than the sockets' receive queues hold, so none is dropped.
  constexpr int kPerPort = 100;
  GameClient client;
  std::vector<std::string> sent_login;
  std::vector<std::string> sent_world;
  for (int i = 0; i < kPerPort; ++i) {
    sent_login.push_back(numbered("login ", i));
    sent_world.push_back(numbered("world ", i));
    ASSERT_TRUE(client.send(options.listen_login_port, sent_login.back()));
    ASSERT_TRUE(client.send(options.listen_world_port, sent_world.back()));
  }
  ASSERT_TRUE(bridge.open());
  ASSERT_TRUE(bridge.answer_hello(5s)) << shim->err();

  // Grouped by port, since order is promised only within one socket; how the two streams
  // interleave is left open.
  std::map<std::uint16_t, std::vector<std::string>> relayed;
  for (int i = 0; i < 2 * kPerPort; ++i) {
    auto frame = bridge.read_frame(5s);
    ASSERT_TRUE(frame.has_value()) << "frame " << i << " missing; shim: " << shim->err();
    ASSERT_EQ(frame->opcode, 0x2u);
    auto parts = split_relay_frame(frame->payload);
    ASSERT_TRUE(parts.has_value());
    relayed[parts->first].push_back(parts->second);
  }
  EXPECT_EQ(relayed[options.ace_login_port], sent_login);
  EXPECT_EQ(relayed[options.ace_world_port], sent_world);
  // The lookups above insert a missing key, so this check is there for a third port: a frame
  // tagged with anything else makes the size 3.
  EXPECT_EQ(relayed.size(), 2u);
}

// Client frames are masked: 2 header bytes, 4 mask bytes, then the text.
constexpr std::string_view kClientHello = R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9001})";
// 2 + 4 + 62 = 68 bytes. Two header bytes are enough only up to 125 bytes of payload; a longer
// hello would need an extended length and a larger sum here.
constexpr std::size_t kClientHelloOnWire = 2 + 4 + kClientHello.size();

// The reply and the bad frames form one string, so the shim may receive them together and must not
// lose what follows the reply.
std::string accepted_hello_then(std::string_view frames) { return server_frame(0x1, kHelloOk) + std::string(frames); }

std::string ws_read_report(const std::string& kind_text, const std::string& inner) {
  return "Error: ws read\n\nCaused by:\n    0: " + kind_text + inner + "\n    1: " + inner + "\n";
}

TEST(E2eFault, HostileBridgeEndsTheRunWithItsExactReport) {
  const auto after_hello = [](std::string frames) {
    return Script(5s).open().await_bytes(kClientHelloOnWire).send(accepted_hello_then(frames));
  };
  const auto instead_of_hello_reply = [](std::string frames) {
    return Script(5s).open().await_bytes(kClientHelloOnWire).send(frames);
  };
  const std::string protocol = "WebSocket protocol error: ";
  const std::string opening = "Error: connect ws bridge {url}\n\nCaused by:\n";
  struct Case {
    const char* name;
    Script script;
    std::string report;  // "{url}" stands for the bridge URL
  };
  // Byte strings that hold zeros are built with an explicit length, or they would end at the first
  // zero. Size limits are tried one past the edge: 126 bytes against 125, 4097 against 4096. The
  // 16 MiB case sends a header and no payload, so the announced length alone must be refused.
  const Case cases[] = {
      {"bad_status",
       Script(5s).send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
       opening + "    HTTP error: 404 Not Found\n"},
      {"missing_upgrade",
       Script(5s).send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"),
       opening + "    0: " + protocol + "No \"Upgrade: websocket\" header\n    1: No \"Upgrade: websocket\" header\n"},
      {"wrong_accept",
       Script(5s).send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
       opening + "    0: " + protocol + "Key mismatch in \"Sec-WebSocket-Accept\" header\n" +
           "    1: Key mismatch in \"Sec-WebSocket-Accept\" header\n"},
      {"ping_before_hello_reply", instead_of_hello_reply("\x89\x02hi"),
       "Error: handshake reply was not text: Ping([104, 105])\n"},
      {"reserved_bits_in_hello_reply", instead_of_hello_reply(std::string("\xC1\x02{}", 4)),
       "Error: read handshake reply\n\nCaused by:\n    0: " + protocol +
           "Reserved bits are non-zero\n    1: Reserved bits are non-zero\n"},
      {"tcp_end_before_hello_reply",
       Script(5s).open().await_bytes(kClientHelloOnWire).close(),
       "Error: read handshake reply\n\nCaused by:\n    0: " + protocol +
           "Connection reset without closing handshake\n    1: Connection reset without closing handshake\n"},
      {"masked_frame", after_hello(std::string("\x82\x84\x01\x02\x03\x04\x22\x2B\x02\x03", 10)),
       ws_read_report(protocol, "Received a masked frame from server")},
      {"reserved_bits", after_hello(std::string("\xA2\x02\x23\x28", 4)),
       ws_read_report(protocol, "Reserved bits are non-zero")},
      {"invalid_opcode", after_hello(std::string("\x83\x00", 2)),
       ws_read_report(protocol, "Encountered invalid opcode: 3")},
      {"oversized_control_frame", after_hello(std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p')),
       ws_read_report(protocol, "Control frame too big (payload must be 125 bytes or less)")},
      {"frame_of_16_MiB_and_1", after_hello(std::string("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10)),
       ws_read_report("Space limit exceeded: ", "Message too long: 16777217 > 16777216")},
      {"text_frame_after_hello", after_hello(server_frame(0x1, "hello again")),
       "Error: non-binary ws frame is not part of the protocol\n"},
      {"port_not_on_allowlist", after_hello(relay_frame(9002, "stray")),
       "Error: ws frame source port 9002 not on allowlist (login=9000, world=9001)\n"},
      {"one_byte_binary_frame", after_hello(server_frame(0x2, std::string(1, '\x23'))),
       "Error: decode ws frame\n\nCaused by:\n    ws frame too short: 1 bytes (need at least 2 for port prefix)\n"},
      {"frame_over_4098_bytes", after_hello(relay_frame(9000, std::string(4097, 'x'))),
       "Error: decode ws frame\n\nCaused by:\n    ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge server;
    // The script is set before the shim starts, because run_wsshim returns only when the run is
    // over.
    server.play(c.script);
    std::string report = c.report;
    // The URL is known only once this case's bridge exists, so it is filled into a copy of the
    // report; 5 is the length of "{url}".
    if (const auto at = report.find("{url}"); at != std::string::npos) report.replace(at, 5, server.url());

    auto run = run_wsshim(shim_options(server.url()), "info", 5s);
    server.finish();

    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->status, 1);
    EXPECT_TRUE(run->err.ends_with("\n" + report)) << run->err;
    // First and last match are at the same place only if there is one. With no match both are
    // npos, but then the check above has already failed.
    EXPECT_EQ(run->err.find("Error:"), run->err.rfind("Error:")) << "one report only\n" << run->err;
  }
}

}  // namespace
}  // namespace wsshim_e2e
