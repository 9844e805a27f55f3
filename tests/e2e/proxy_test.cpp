// wsshim behind a proxy, end to end: the real binary dials a bridge played
// by the test through a proxy named by its environment. The proxies connect
// to the bridge from 127.0.0.2, so the bridge (on 127.0.0.1) sees whose
// connection it got; a bridge host named "bridge.test" resolves nowhere, so
// only a proxy can reach it.

#include "proxy_peer.hpp"
#include "greeted_shim.hpp"
#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

std::string bridge_url(std::string_view host, const Bridge& bridge) {
  return "ws://" + std::string(host) + ":" + std::to_string(bridge.port()) + "/";
}

// What one relay through a proxy must show.
struct Through {
  std::string bridge_host{};  // as the URL names it
  std::string variable{};
  std::string proxy_url{};    // the variable's value
  std::string shown{};        // the proxy in the start-up line
  std::string secret{};       // never on stderr ("" for none)
  // More of the shim's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  std::string user{};         // never on stderr either ("" for none)
};

// The shim opens through the proxy, the bridge sees the proxy's connection
// and the bridge's own Host, and a datagram crosses each way. Logs at trace.
void expect_relay_through(Bridge& bridge, const Through& t) {
  ShimOptions options = shim_options(bridge_url(t.bridge_host, bridge));
  options.env = t.env;
  options.env.emplace_back(t.variable, t.proxy_url);
  auto shim = start_wsshim(options, "trace");
  ASSERT_TRUE(shim.has_value()) << shim.error();
  ASSERT_TRUE(bridge.accept(10s)) << shim->err();
  EXPECT_EQ(bridge.peer_ip(), kProxyOutgoingIp);
  EXPECT_NE(bridge.request_head().find("\r\nHost: " + t.bridge_host + ":" + std::to_string(bridge.port()) + "\r\n"),
            std::string::npos)
      << bridge.request_head();
  ASSERT_TRUE(bridge.open());
  ASSERT_TRUE(bridge.answer_hello(5s)) << shim->err();

  GameClient client;
  ASSERT_TRUE(client.send(options.listen_login_port, "up through the tunnel"));
  auto frame = bridge.read_frame(5s);
  ASSERT_TRUE(frame.has_value()) << shim->err();
  EXPECT_EQ(split_relay_frame(frame->payload),
            (std::pair<std::uint16_t, std::string>{options.ace_login_port, "up through the tunnel"}));
  ASSERT_TRUE(bridge.send(relay_frame(options.ace_world_port, "and back down")));
  auto back = client.receive(5s);
  ASSERT_TRUE(back.has_value()) << shim->err();
  EXPECT_EQ(back->payload, "and back down");
  EXPECT_EQ(back->from_port, options.listen_world_port);

  shim->wait_for_err("ws connected", 1s);
  EXPECT_NE(shim->err().find("dialing " + options.bridge + " via proxy " + t.shown + " (" + t.variable + ")"),
            std::string::npos)
      << shim->err();
  for (const std::string& hidden : {t.secret, t.user}) {
    if (!hidden.empty()) {
      EXPECT_EQ(shim->err().find(hidden), std::string::npos) << shim->err();
    }
  }
}

// A run through `proxy_url` (in http_proxy) that ends at once with status
// 1 and the opening's report: `cause` under the bridge and the proxy as
// shown ("{target}" stands for the bridge's host:port). `secret` is never
// on stderr, at trace level.
void expect_opening_fails(const std::string& proxy_url, const std::string& shown, std::string cause,
                          const std::string& secret) {
  Bridge bridge;
  ShimOptions options = shim_options(bridge.url());
  options.env = {{"http_proxy", proxy_url}};
  auto run = run_wsshim(options, "trace");
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1) << run->err;
  for (auto at = cause.find("{target}"); at != std::string::npos; at = cause.find("{target}"))
    cause.replace(at, 8, "127.0.0.1:" + std::to_string(bridge.port()));
  EXPECT_NE(run->err.find("Error: connect ws bridge " + bridge.url() + " via proxy " + shown + "\n\nCaused by:\n" +
                          cause),
            std::string::npos)
      << run->err;
  EXPECT_EQ(run->err.find(secret), std::string::npos) << run->err;
}

// What the played proxy recorded, once its script has ended.
std::string seen_by(const PlayedProxy& proxy) {
  for (int i = 0; i < 250 && proxy.seen().empty(); ++i) std::this_thread::sleep_for(20ms);
  return proxy.seen();
}

TEST(E2eProxy, RelaysThroughEachSchemeOfAPlayedProxy) {
  struct Case {
    const char* name;
    PlayedProxy::Script script;
    std::string scheme;
    std::string user_info;
    Through through;
    std::string seen;  // what the proxy must have been asked, "{port}" the bridge's
  };
  // "Aladdin:open sesame", as the CONNECT proxy must receive it.
  const std::string basic = "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n";
  const Case cases[] = {
      {"CONNECT", connect_proxy(), "http", "", {"bridge.test", "http_proxy"},
       "CONNECT bridge.test:{port} HTTP/1.1\r\nHost: bridge.test:{port}\r\n\r\n"},
      {"CONNECT with a login, from all_proxy", connect_proxy(), "http", "Aladdin:open%20sesame",
       {"bridge.test", "all_proxy", "", "", "open sesame"},
       "CONNECT bridge.test:{port} HTTP/1.1\r\nHost: bridge.test:{port}\r\n" + basic + "\r\n"},
      {"socks5, the shim resolves", socks5_proxy("alice", "s3cret-pw"), "socks5", "alice:s3cret-pw",
       {"127.0.0.1", "all_proxy", "", "", "s3cret-pw"},
       "login alice:s3cret-pw; connect ipv4 " + std::string("\x7f\x00\x00\x01", 4) + ":{port}"},
      {"socks5h, the proxy resolves", socks5_proxy(), "socks5h", "", {"bridge.test", "http_proxy"},
       "login ; connect bridge.test:{port}"},
      // A slow proxy or link: 70 bytes, one each 50 ms; then 200 pieces.
      {"CONNECT reply a byte at a time",
       slow_connect_proxy("HTTP/1.1 200 Connection established\r\nProxy-agent: a-slow-proxy/1.0\r\n\r\n", 1, 50ms),
       "http", "", {"bridge.test", "http_proxy"},
       "CONNECT bridge.test:{port} HTTP/1.1\r\nHost: bridge.test:{port}\r\n\r\n"},
      {"CONNECT reply in 200 pieces",
       slow_connect_proxy("HTTP/1.1 200 Connection established\r\nX-Pad: " + std::string(152, 'p') + "\r\n\r\n", 1,
                          2ms),
       "http", "", {"bridge.test", "http_proxy"},
       "CONNECT bridge.test:{port} HTTP/1.1\r\nHost: bridge.test:{port}\r\n\r\n"},
      {"100 Continue, then 200",
       slow_connect_proxy("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n", 16, 10ms),
       "http", "", {"bridge.test", "http_proxy"},
       "CONNECT bridge.test:{port} HTTP/1.1\r\nHost: bridge.test:{port}\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    PlayedProxy proxy(c.script);
    Through through = c.through;
    through.proxy_url = proxy.url(c.scheme, c.user_info);
    through.shown = proxy.url(c.scheme);
    expect_relay_through(bridge, through);
    std::string seen = c.seen;
    for (auto at = seen.find("{port}"); at != std::string::npos; at = seen.find("{port}"))
      seen.replace(at, 6, std::to_string(bridge.port()));
    // The proxy's record is complete once the shim has gone.
    EXPECT_EQ(seen_by(proxy), seen);
  }
}

TEST(E2eProxy, RelaysThroughTinyproxyWithBasicAuthentication) {
  TempDir dir;
  auto proxy = start_tinyproxy(dir, "player", "tiny-secret");
  if (!proxy) GTEST_SKIP() << proxy.error();
  const std::string at = "127.0.0.1:" + std::to_string(proxy->port);
  Bridge bridge;
  expect_relay_through(bridge, {"127.0.0.1", "http_proxy", "http://player:tiny-secret@" + at, "http://" + at,
                                "tiny-secret"});

  // A wrong password: tinyproxy's refusal, in the shim's words. Debian's
  // tinyproxy 1.11 refuses a CONNECT with 401 where 407 is usual; the
  // played proxy below answers 407.
  expect_opening_fails("http://player:wrong-secret@" + at, "http://" + at,
                       "    proxy http://" + at + " refused CONNECT {target}: 401 Unauthorized\n", "wrong-secret");
}

TEST(E2eProxy, RelaysThroughMicrosocksWithALogin) {
  auto proxy = start_microsocks("player", "socks-secret");
  if (!proxy) GTEST_SKIP() << proxy.error();
  const std::string at = "127.0.0.1:" + std::to_string(proxy->port);
  for (const std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    Bridge bridge;
    expect_relay_through(bridge, {"127.0.0.1", "all_proxy", scheme + "://player:socks-secret@" + at,
                                  scheme + "://" + at, "socks-secret"});
  }

  expect_opening_fails("socks5://player:wrong-secret@" + at, "socks5://" + at,
                       "    proxy socks5://" + at + ": SOCKS5 authentication failed\n", "wrong-secret");
}

// Which variable wins, and no_proxy, as the binary reads them.
TEST(E2eProxy, VariablesChooseTheProxyAsCurlDoes) {
  RefusingTcpPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port());
  {
    SCOPED_TRACE("http_proxy, not HTTP_PROXY, for ws://");
    Bridge bridge;
    PlayedProxy proxy(connect_proxy());
    expect_relay_through(bridge, {"bridge.test", "http_proxy", proxy.url("http"), proxy.url("http"), "",
                                  {{"HTTP_PROXY", dead}, {"https_proxy", dead}, {"all_proxy", dead}}});
  }
  {
    SCOPED_TRACE("no_proxy by CIDR: straight to the bridge");
    Bridge bridge;
    ShimOptions options = shim_options(bridge.url());
    options.env = {{"all_proxy", dead}, {"no_proxy", "bridge.test, 127.0.0.0/8"}};
    auto shim = start_wsshim(options, "info");
    ASSERT_TRUE(shim.has_value()) << shim.error();
    ASSERT_TRUE(bridge.accept(10s)) << shim->err();
    EXPECT_EQ(bridge.peer_ip(), "127.0.0.1");
    EXPECT_EQ(shim->err().find("via proxy"), std::string::npos) << shim->err();
  }
}

// Proxies that refuse or misbehave end the run at once, with a report that
// says which proxy did what.
TEST(E2eProxy, RefusalsAndBrokenRepliesEndTheRunWithTheirOwnText) {
  const auto refusing_socks = [](ProxyLine& line) -> std::string {
    if (!line.read_exact(3) || !line.send(std::string("\x05\x00", 2)) || !line.read_exact(10)) return "short";
    line.send(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return "refused";
  };
  struct Case {
    const char* name;
    PlayedProxy::Script script;
    std::string scheme;
    std::string user_info;
    std::string cause;  // "{proxy}" the proxy as shown, "{target}" the bridge's host:port
  };
  const Case cases[] = {
      {"407", connect_proxy("HTTP/1.1 407 Proxy Authentication Required"), "http", "u:topsecret",
       "    proxy {proxy} refused CONNECT {target}: 407 Proxy Authentication Required (the proxy names no scheme; "
       "wsshim offers Basic, from the user and password in the proxy URL)\n"},
      {"407 for other schemes",
       connect_proxy("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                     "Proxy-Authenticate: Negotiate"),
       "http", "u:topsecret",
       "    proxy {proxy} refused CONNECT {target}: 407 Proxy Authentication Required (the proxy asks for NTLM, "
       "Negotiate; wsshim offers Basic, from the user and password in the proxy URL)\n"},
      {"407 for Basic, no user in the URL",
       connect_proxy("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\""),
       "http", "",
       "    proxy {proxy} refused CONNECT {target}: 407 Proxy Authentication Required (the proxy asks for Basic; "
       "put user:password@ (percent-encoded) in the proxy URL)\n"},
      {"wrong SOCKS password", socks5_proxy("u", "right"), "socks5", "u:topsecret",
       "    proxy {proxy}: SOCKS5 authentication failed\n"},
      {"SOCKS refusal in words", refusing_socks, "socks5", "",
       "    proxy {proxy} could not connect to {target}: connection refused by destination host\n"},
      // The close waits for the shim's upgrade request: a close with its
      // bytes unread would be a reset, and the shim would report that.
      {"200 then close",
       [](ProxyLine& line) {
         return line.read_head() && line.send("HTTP/1.1 200 OK\r\n\r\n") && line.read_head() ? "sent" : "short";
       },
       "http", "",
       "    0: WebSocket protocol error: Handshake not finished\n    1: Handshake not finished\n"},
      {"half a reply then close",
       [](ProxyLine& line) { return line.read_head() && line.send("HTTP/1.1 200 OK\r\n") ? "sent" : "short"; },
       "http", "", "    proxy {proxy} closed the connection before the end of its reply\n"},
      {"endless header line",
       [](ProxyLine& line) {
         if (!line.read_head()) return std::string("short");
         return std::to_string(line.send_endless("HTTP/1.1 200 OK\r\nX-Filler: ", 8u << 20));
       },
       "http", "", "    proxy {proxy} sent a reply head longer than 65536 bytes\n"},
      {"bytes after the 200",
       [](ProxyLine& line) {
         return line.read_head() && line.send("HTTP/1.1 200 OK\r\n\r\nSSH-2.0-OpenSSH\r\n") ? "sent" : "short";
       },
       "http", "", "    proxy {proxy} sent bytes after its reply, before the bridge could speak\n"},
      {"not HTTP",
       [](ProxyLine& line) { return line.read_head() && line.send("SSH-2.0-OpenSSH\r\n\r\n") ? "sent" : "short"; },
       "http", "", "    proxy {proxy} sent a reply that is not HTTP: HTTP head parser error: invalid HTTP version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedProxy proxy(c.script);
    std::string cause = c.cause;
    for (auto at = cause.find("{proxy}"); at != std::string::npos; at = cause.find("{proxy}"))
      cause.replace(at, 7, proxy.url(c.scheme));
    expect_opening_fails(proxy.url(c.scheme, c.user_info), proxy.url(c.scheme), cause, "topsecret");
  }
}

// The user information of a proxy URL, in shapes that were once taken for
// a scheme or for a host, reaches neither a report nor a trace line.
TEST(E2eProxy, UserInformationIsNeverShown) {
  const auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  PlayedProxy proxy(connect_proxy());
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  {
    SCOPED_TRACE("\"://\" past the password");
    Bridge bridge;
    ShimOptions options = shim_options(bridge.url());
    options.env = {{"http_proxy", "Alice7:Secr3t://x@" + at}};
    auto run = run_wsshim(options, "trace");
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_NE(run->err.find("Error: http_proxy: invalid proxy URL: invalid port\n"), std::string::npos) << run->err;
    EXPECT_EQ(folded(run->err).find("alice7"), std::string::npos) << run->err;
    EXPECT_EQ(folded(run->err).find("secr3t"), std::string::npos) << run->err;
  }
  {
    SCOPED_TRACE("no scheme, a login, and \"://\" in the query");
    Bridge bridge;
    expect_relay_through(bridge, {"bridge.test", "http_proxy", "Alice7:Secr3t@" + at + "/cgi?next=http://x",
                                  "http://" + at, "Secr3t", {}, "Alice7"});
    EXPECT_NE(seen_by(proxy).find("\r\nProxy-Authorization: Basic QWxpY2U3OlNlY3IzdA==\r\n"), std::string::npos)
        << seen_by(proxy);
  }
}

TEST(E2eProxy, RefusedProxyPortAndUnknownSchemes) {
  RefusingTcpPort refusing;
  const std::string dead = "http://u:topsecret@127.0.0.1:" + std::to_string(refusing.port());
  expect_opening_fails(dead, "http://127.0.0.1:" + std::to_string(refusing.port()),
                       "    0: IO error: Connection refused (os error 111)\n", "topsecret");

  Bridge bridge;
  ShimOptions options = shim_options(bridge.url());
  for (const std::string scheme : {"socks4", "https", "socks4a"}) {
    SCOPED_TRACE(scheme);
    options.env = {{"all_proxy", scheme + "://u:topsecret@127.0.0.1:1"}};
    auto refused = run_wsshim(options);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->status, 1) << refused->err;
    EXPECT_EQ(refused->err, "Error: all_proxy: proxy scheme \"" + scheme +
                                "\" not supported (http://, socks5:// and socks5h:// are)\n");
  }
}

// Waits out the real opening deadline (20 s).
TEST(E2eProxyDeadline, SilentProxyEndsTheRunAtTheOpeningDeadline) {
  Bridge bridge;
  PlayedProxy proxy([](ProxyLine& line) {
    line.idle();
    return std::string("idle");
  });
  ShimOptions options = shim_options(bridge.url());
  options.env = {{"http_proxy", proxy.url("http")}};
  auto run = run_wsshim(options, "info", 40s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status, 1) << run->err;
  EXPECT_NE(run->err.find("Error: connect ws bridge " + bridge.url() + " via proxy " + proxy.url("http") +
                          "\n\nCaused by:\n    no reply from the proxy within 20 s\n"),
            std::string::npos)
      << run->err;
}

// A bridge that vanishes beyond the proxy, or a path the proxy stops
// forwarding, leaves the shim's own connection healthy: only the shim's
// pings and its count of the bridge's silence end the run, at 30 s, idle
// or busy. The cases run side by side, so the test waits out the limit once.
TEST(E2eProxyDeadline, BridgeGoneBeyondTheProxyEndsTheRunIdleOrBusy) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  auto tinyproxy = start_tinyproxy(dir, "player", "tiny-secret");
  auto microsocks = start_microsocks("player", "socks-secret");
  auto cut = std::make_shared<std::atomic<bool>>(false);

  struct Case {
    std::string name;
    std::string proxy_url;  // in all_proxy
    std::string shown;
    std::unique_ptr<PlayedProxy> played{};  // when the test plays it
    bool cut_by_proxy = false;              // the proxy stops forwarding; the bridge stays
    Bridge bridge{};
    ShimOptions options{};
    std::optional<Child> shim{};
  };
  std::vector<std::unique_ptr<Case>> cases;
  const auto add = [&](std::string name, std::string proxy_url, std::string shown,
                       std::unique_ptr<PlayedProxy> played = nullptr, bool cut_by_proxy = false) {
    auto& c = *cases.emplace_back(std::make_unique<Case>());
    c.name = std::move(name);
    c.proxy_url = std::move(proxy_url);
    c.shown = std::move(shown);
    c.played = std::move(played);
    c.cut_by_proxy = cut_by_proxy;
  };
  for (const std::string load : {" idle", " busy"}) {
    auto played = std::make_unique<PlayedProxy>(connect_proxy());
    const std::string played_url = played->url("http");
    add("played CONNECT" + load, played_url, played_url, std::move(played));
    auto cutting = std::make_unique<PlayedProxy>(cutting_connect_proxy(cut));
    const std::string cutting_url = cutting->url("http");
    add("played, stops forwarding" + load, cutting_url, cutting_url, std::move(cutting), true);
    if (tinyproxy) {
      const std::string at = "127.0.0.1:" + std::to_string(tinyproxy->port);
      add("tinyproxy" + load, "http://player:tiny-secret@" + at, "http://" + at);
    }
    if (microsocks) {
      const std::string at = "127.0.0.1:" + std::to_string(microsocks->port);
      add("microsocks" + load, "socks5://player:socks-secret@" + at, "socks5://" + at);
    }
  }
  if (!tinyproxy) std::cerr << "without tinyproxy: " << tinyproxy.error() << "\n";
  if (!microsocks) std::cerr << "without microsocks: " << microsocks.error() << "\n";

  const std::size_t busy_from = cases.size() / 2;
  for (auto& c : cases) {
    SCOPED_TRACE(c->name);
    c->options = shim_options(c->bridge.url());
    c->options.env = {{"all_proxy", c->proxy_url}};
    auto shim = start_greeted(c->bridge, c->options);
    ASSERT_TRUE(shim.has_value()) << shim.error();
    c->shim.emplace(std::move(*shim));
  }

  // The game sends 20 datagrams a second to each busy shim until the end.
  GameClient client;
  std::jthread flow([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      for (std::size_t k = busy_from; k < cases.size(); ++k)
        client.send(i % 2 == 0 ? cases[k]->options.listen_login_port : cases[k]->options.listen_world_port,
                    "datagram " + std::to_string(i));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Relaying works before the drop.
  for (std::size_t k = busy_from; k < cases.size(); ++k) {
    for (int relayed = 0; relayed < 3; ++relayed) {
      auto frame = cases[k]->bridge.read_frame(5s);
      ASSERT_TRUE(frame.has_value()) << cases[k]->name << ": frame " << relayed << " missing; shim: "
                                     << cases[k]->shim->err();
    }
  }

  for (auto& c : cases) {
    if (!c->cut_by_proxy) {
      ASSERT_TRUE(c->bridge.vanish(5s)) << c->name;
    }
  }
  cut->store(true);
  const auto dropped = Clock::now();

  struct Ended {
    Finished run;
    Clock::duration after{};
  };
  std::vector<Ended> ended(cases.size());
  {
    std::vector<std::jthread> waits;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      waits.emplace_back([&, k] {
        ended[k].run = cases[k]->shim->wait(90s);
        ended[k].after = Clock::now() - dropped;
      });
    }
  }
  flow.request_stop();

  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k]->name);
    const Finished& run = ended[k].run;
    EXPECT_FALSE(run.timed_out) << "still running after 90 s\n" << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_LT(ended[k].after, 45s) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nError: no data from the bridge for 30 s through proxy " + cases[k]->shown +
                                  " (the bridge or the way beyond the proxy is gone)\n"))
        << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace wsshim_e2e
