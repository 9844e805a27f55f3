// The real wsshim against what a careless log consumer or a hostile local
// process can do to it: a standard-error reader that goes away, a datagram
// forged with source port 0, and floods of input that each trigger a
// warning. The relay must go on, and the log must stay small.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kAceWorld = 9001;

std::size_t count_lines_with(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != text.npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Of the lines that hold `needle`: each warning shown, plus the counts of
// those held back that the lines report as "(12,345 more in the last 1 s)";
// a line that only reports a count ("... before the relay ended") adds
// just its count.
std::uint64_t warned_or_counted(std::string_view err, std::string_view needle) {
  std::uint64_t total = 0;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == err.npos) end = err.size();
    const std::string_view line = err.substr(start, end - start);
    start = end + 1;
    if (line.find(needle) == line.npos) continue;
    if (!line.ends_with("before the relay ended")) ++total;
    const std::size_t more = line.rfind(" more in the last ");
    if (more == line.npos) continue;
    const std::size_t open = line.rfind('(', more);
    std::uint64_t count = 0;
    for (char c : line.substr(open + 1, more - open - 1))
      if (c != ',') count = count * 10 + static_cast<std::uint64_t>(c - '0');
    total += count;
  }
  return total;
}

// One IPv4 UDP datagram to 127.0.0.1:`port` whose source port is 0, which
// no ordinary socket can send. An error text when raw sockets are refused.
std::optional<std::string> send_from_port_zero(std::uint16_t port, std::string_view payload) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return std::string("raw socket: ") + std::strerror(errno);
  std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
  packet += payload;
  iphdr ip{};
  ip.ihl = 5;
  ip.version = 4;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
  ip.saddr = ip.daddr = htonl(INADDR_LOOPBACK);  // the kernel fills in the checksum
  udphdr udp{};
  udp.source = 0;
  udp.dest = htons(port);
  udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  udp.check = 0;  // none: allowed over IPv4
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t n = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(packet.size())) return std::string("raw send: ") + std::strerror(error);
  return std::nullopt;
}

TEST(E2eHardening, StderrReaderGoneCostsTheLinesNotTheRelay) {
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  // Every datagram writes a trace line, each into the broken pipe.
  auto shim = start_greeted(bridge, options, "trace");
  ASSERT_TRUE(shim.has_value()) << shim.error();
  shim->close_err();

  GameClient client;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(options.listen_world_port, "ping " + std::to_string(i)));
    auto frame = bridge.read_frame(5s);
    ASSERT_TRUE(frame.has_value()) << "datagram " << i << " did not reach the bridge";
    ASSERT_TRUE(bridge.send(server_frame(0x2, frame->payload)));
    auto back = client.receive(5s);
    ASSERT_TRUE(back.has_value()) << "datagram " << i << " did not come back";
    EXPECT_EQ(back->payload, "ping " + std::to_string(i));
  }

  // The bridge ends the relay: the run ends as usual, with status 0.
  ASSERT_TRUE(bridge.send(server_frame(0x8, "")));
  Finished run = shim->wait(5s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
}

TEST(E2eHardening, DatagramFromPortZeroIsDroppedAndTheClientKeepsItsAddress) {
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  auto shim = start_greeted(bridge, options);
  ASSERT_TRUE(shim.has_value()) << shim.error();

  GameClient client;
  ASSERT_TRUE(client.send(options.listen_world_port, "hello"));
  ASSERT_TRUE(bridge.read_frame(5s).has_value());

  if (auto refused = send_from_port_zero(options.listen_world_port, "forged")) {
    GTEST_SKIP() << "cannot forge a datagram from port 0 here (needs root): " << *refused;
  }
  const std::string warning = "dropping udp datagram from 127.0.0.1:0 via :9001: source port 0 cannot be answered";
  ASSERT_TRUE(shim->wait_for_err(warning, 5s)) << shim->err();

  // Still the client's address: the bridge's frame reaches it, the relay
  // goes on, and the forged payload never reached the bridge.
  ASSERT_TRUE(bridge.send(relay_frame(kAceWorld, "answer")));
  auto back = client.receive(5s);
  ASSERT_TRUE(back.has_value()) << shim->err();
  EXPECT_EQ(back->payload, "answer");
  ASSERT_TRUE(client.send(options.listen_world_port, "after"));
  auto next = bridge.read_frame(5s);
  ASSERT_TRUE(next.has_value()) << shim->err();
  EXPECT_EQ(split_relay_frame(next->payload), std::make_pair(kAceWorld, std::string("after")));
}

TEST(E2eHardening, FloodOfEarlyFramesWritesAFewWarningLines) {
  Bridge bridge;
  const ShimOptions options = shim_options(bridge.url());
  auto shim = start_greeted(bridge, options);
  ASSERT_TRUE(shim.has_value()) << shim.error();

  // Frames before the client's first datagram are each dropped with a
  // warning; sent in batches so the flood takes a few seconds.
  constexpr int kFrames = 200000;
  const std::string one = relay_frame(kAceWorld, "early");
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += one;
  const auto started = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kFrames; sent += 1000) ASSERT_TRUE(bridge.send(batch));
  ASSERT_TRUE(bridge.send(server_frame(0x8, "")));
  Finished run = shim->wait(60s);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);

  const std::string first = "dropping ws frame port=9001 (5 bytes): no tandrel udp source seen yet\n";
  EXPECT_NE(run.err.find(first), std::string::npos) << run.err.substr(0, 2000);
  // The first line, then at most one a second.
  const std::size_t lines = count_lines_with(run.err, "dropping ws frame");
  EXPECT_LE(lines, 2 + static_cast<std::size_t>(seconds.count())) << run.err.substr(0, 2000);
  if (lines > 1) {
    EXPECT_NE(run.err.find(" more in the last "), std::string::npos) << run.err.substr(0, 2000);
  }
  // Every frame is accounted for: shown, or counted in a later line, the
  // last of which comes when the relay ends.
  EXPECT_EQ(warned_or_counted(run.err, "dropping ws frame"), static_cast<std::uint64_t>(kFrames))
      << run.err.substr(0, 2000);
  EXPECT_NE(run.err.find("dropping ws frames: no tandrel udp source seen yet ("), std::string::npos)
      << run.err.substr(0, 2000);
}

}  // namespace
}  // namespace wsshim_e2e
