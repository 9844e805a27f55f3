// The real wsshim's time limits against bridges that stop answering: one
// that never completes the opening meets the opening deadline, and one whose
// host vanishes mid-relay, idle or busy, is found dead by the kernel (with
// no ping on the wire: the shim pings only through a proxy). Each
// run must end with status 1 and the exact report, well before a generous
// cap. Also the start-up line, which names the ports the shim really bound.
// The slow cases of a test run side by side, so that each test waits for
// one limit only.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far past every limit (20 s to open, about 30 s to find a dead peer).
constexpr auto kCap = 90s;
constexpr auto kOpeningDeadline = 20s;

// A TCP port on 127.0.0.1 that neither accepts nor refuses: its accept
// queue is full, so the SYNs of a new connect are dropped and the connect
// stays pending.
class UnansweredTcpPort {
 public:
  UnansweredTcpPort() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    // Backlog 0 holds one connection: the filler's, never accepted.
    if (listen_fd_ < 0 || filler_fd_ < 0 || ::bind(listen_fd_, any, size) != 0 || ::listen(listen_fd_, 0) != 0 ||
        ::getsockname(listen_fd_, any, &size) != 0 || ::connect(filler_fd_, any, size) != 0)
      throw std::runtime_error(std::string("unanswered port: ") + std::strerror(errno));
    port_ = ntohs(address.sin_port);
    pollfd queued{listen_fd_, POLLIN, 0};
    if (::poll(&queued, 1, 5000) != 1) throw std::runtime_error("unanswered port: the filler was not queued");
  }
  ~UnansweredTcpPort() {
    ::close(filler_fd_);
    ::close(listen_fd_);
  }
  UnansweredTcpPort(const UnansweredTcpPort&) = delete;
  UnansweredTcpPort& operator=(const UnansweredTcpPort&) = delete;
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string report(std::string_view context, std::string_view cause) {
  return "Error: " + std::string(context) + "\n\nCaused by:\n    " + std::string(cause) + "\n";
}

std::string timed_out_report(std::string_view context) {
  return "Error: " + std::string(context) +
         "\n\nCaused by:\n    0: IO error: Connection timed out (os error 110)\n"
         "    1: Connection timed out (os error 110)\n";
}

// Checks how a run that had to fail ended; `reports` are the acceptable
// endings of stderr.
void expect_failed_with(const Finished& run, const std::vector<std::string>& reports) {
  EXPECT_FALSE(run.timed_out) << "still running after " << kCap.count() << " s\n" << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  bool known = false;
  for (const auto& text : reports) known = known || run.err.ends_with("\n" + text);
  EXPECT_TRUE(known) << run.err;
  EXPECT_EQ(run.err.find("Error:"), run.err.rfind("Error:")) << "one report only\n" << run.err;
}

TEST(E2eOpeningDeadline, BridgeThatNeverCompletesTheOpeningEndsTheRunWithWhatDidNotArrive) {
  UnansweredTcpPort unanswered;
  Bridge silent;
  Bridge no_hello;
  struct Case {
    const char* name;
    std::string url;
    std::string report;
    std::function<bool(Child&)> play;  // the bridge's part; false if it failed
  };
  const Case cases[] = {
      {"connect_never_completes", unanswered.url(),
       report("connect ws bridge " + unanswered.url(), "no connection to the bridge within 20 s"),
       [](Child&) { return true; }},
      {"silent_after_accepting", silent.url(),
       report("connect ws bridge " + silent.url(), "no upgrade reply from the bridge within 20 s"),
       [&](Child&) { return silent.accept(10s); }},
      {"upgraded_but_no_server_hello", no_hello.url(),
       report("read handshake reply", "no handshake reply from the bridge within 20 s"),
       [&](Child& shim) {
         // The shim's hello is read, and left unanswered.
         return no_hello.accept(10s) && no_hello.open() && no_hello.read_frame(10s).has_value() &&
                shim.wait_for_err("] ws connected to " + no_hello.url() + "\n", 10s);
       }},
  };
  std::vector<Child> shims;
  std::vector<Clock::time_point> started;
  for (const Case& c : cases) {
    started.push_back(Clock::now());
    auto shim = start_wsshim(shim_options(c.url));
    ASSERT_TRUE(shim.has_value()) << c.name << ": " << shim.error();
    shims.push_back(std::move(*shim));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    ASSERT_TRUE(cases[i].play(shims[i])) << cases[i].name << ": the bridge's part failed\n" << shims[i].err();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Finished run = shims[i].wait(kCap);
    const auto elapsed = Clock::now() - started[i];
    expect_failed_with(run, {cases[i].report});
    // The limit holds from the start of dialling, and no sooner.
    EXPECT_GE(elapsed, kOpeningDeadline);
  }
}

// Runs wsshim in a network and mount namespace of its own whose name server
// takes every query and answers none, with the resolver told to wait for it
// far longer than the opening deadline (glibc's most: 5 tries of 30 s).
constexpr std::string_view kSilentNameServer = R"(set -e
resolv=$1 ready=$2
shift 2
ip link set lo up
mount --bind "$resolv" /etc/resolv.conf
timeout 150 python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").close()
time.sleep(150)' "$ready" </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do [ -e "$ready" ] && break; sleep 0.05; done
echo "silent name server up" >&2
status=0
"$@" || status=$?
kill %1
exit $status
)";

TEST(E2eOpeningDeadline, HungNameLookupIsLeftBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network and mount namespace of its own";
  TempDir dir;
  const std::string resolv = dir.file("resolv.conf");
  {
    std::FILE* f = std::fopen(resolv.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n", f);
    std::fclose(f);
  }
  const std::string url = "ws://bridge.invalid:8080/";
  Command command{.path = "/usr/bin/unshare",
                  .args = {"-n", "-m", "bash", "-c", std::string(kSilentNameServer), "bash", resolv,
                           dir.file("ready"), program("wsshim")},
                  .env = {{"TANDREL_LOG", "info"}, {"TANDREL_LOG_STYLE", "never"}}};
  for (auto& arg : shim_options(url).args()) command.args.push_back(std::move(arg));
  auto shim = Child::start(command);
  ASSERT_TRUE(shim.has_value()) << shim.error();
  const Finished run = shim->wait(kCap);
  if (run.err.find("silent name server up\n") == std::string::npos)
    GTEST_SKIP() << "could not set up the namespace: " << run.err;
  // The lookup would go on for minutes: the run ends at the deadline all
  // the same, without waiting for the worker thread that is stuck in it.
  expect_failed_with(run, {report("connect ws bridge " + url, "no connection to the bridge within 20 s")});
}

TEST(E2eDeadPeer, VanishedBridgeHostEndsTheRunIdleOrBusy) {
  Bridge idle_bridge;
  Bridge busy_bridge;
  const ShimOptions idle_options = shim_options(idle_bridge.url());
  const ShimOptions busy_options = shim_options(busy_bridge.url());
  auto idle = start_greeted(idle_bridge, idle_options);
  ASSERT_TRUE(idle.has_value()) << idle.error();
  auto busy = start_greeted(busy_bridge, busy_options);
  ASSERT_TRUE(busy.has_value()) << busy.error();

  // The game sends 20 datagrams a second to the busy shim until it ends.
  GameClient client;
  std::jthread flow([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      client.send(i % 2 == 0 ? busy_options.listen_login_port : busy_options.listen_world_port,
                  "datagram " + std::to_string(i));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Relaying works before the bridge host goes.
  for (int relayed = 0; relayed < 5; ++relayed) {
    auto frame = busy_bridge.read_frame(5s);
    ASSERT_TRUE(frame.has_value()) << "frame " << relayed << " missing; shim: " << busy->err();
  }
  ASSERT_TRUE(idle_bridge.vanish(5s));
  ASSERT_TRUE(busy_bridge.vanish(5s));

  {
    SCOPED_TRACE("idle");
    // Nothing to send: the keep-alive probes find the peer gone.
    expect_failed_with(idle->wait(kCap), {timed_out_report("ws read")});
  }
  {
    SCOPED_TRACE("busy");
    // Frames go unacknowledged; whichever half meets the timeout first reports it.
    expect_failed_with(busy->wait(kCap), {timed_out_report("ws send"), timed_out_report("ws read")});
  }
}

// Dialled directly, the kernel watches the bridge itself: an idle run past
// the keep-alive time puts nothing on the wire, no ping.
TEST(E2eDeadPeer, DirectIdleRunSendsNoPing) {
  Bridge bridge;
  auto shim = start_greeted(bridge, shim_options(bridge.url()));
  ASSERT_TRUE(shim.has_value()) << shim.error();
  std::this_thread::sleep_for(12s);
  auto came = bridge.read_bytes(1, 1s);
  // A ping's first byte would be 0x89.
  EXPECT_FALSE(came.has_value()) << "the shim sent byte " << (static_cast<unsigned>(came->front()) & 0xffu)
                                 << "; shim: " << shim->err();
}

// The port in "listening udp 127.0.0.1:{port} ({kind})", or 0.
std::uint16_t shown_port(const std::string& err, std::string_view kind) {
  const std::string line = "] listening udp ";
  const auto at = err.find(line);
  if (at == std::string::npos) return 0;
  const auto kind_at = err.find(" (" + std::string(kind) + ")", at);
  const auto colon = err.rfind(':', kind_at);
  if (kind_at == std::string::npos || colon == std::string::npos || colon < at) return 0;
  return static_cast<std::uint16_t>(std::strtoul(err.c_str() + colon + 1, nullptr, 10));
}

TEST(E2eStartUp, PortZeroIsShownAsThePortTheSystemChose) {
  for (const std::string kind : {"login", "world"}) {
    SCOPED_TRACE(kind);
    Bridge bridge;
    ShimOptions options = shim_options(bridge.url());
    (kind == "login" ? options.listen_login_port : options.listen_world_port) = 0;
    auto shim = start_greeted(bridge, options);
    ASSERT_TRUE(shim.has_value()) << shim.error();

    const std::uint16_t login = shown_port(shim->err(), "login");
    const std::uint16_t world = shown_port(shim->err(), "world");
    const std::uint16_t chosen = kind == "login" ? login : world;
    ASSERT_NE(chosen, 0) << shim->err();
    EXPECT_NE(shim->err().find("] listening udp 127.0.0.1:" + std::to_string(login) + " (login) / 127.0.0.1:" +
                               std::to_string(world) + " (world); tagging ws frames as ace login=9000, " +
                               "world=9001; dialing " + bridge.url() + "\n"),
              std::string::npos)
        << shim->err();

    // The shown port is the one the shim reads.
    GameClient client;
    ASSERT_TRUE(client.send(chosen, "to the shown port"));
    auto frame = bridge.read_frame(5s);
    ASSERT_TRUE(frame.has_value()) << shim->err();
    auto relayed = split_relay_frame(frame->payload);
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(relayed->first, kind == "login" ? options.ace_login_port : options.ace_world_port);
    EXPECT_EQ(relayed->second, "to the shown port");
  }
}

}  // namespace
}  // namespace wsshim_e2e
