// wss:// behind a proxy: TLS runs end to end through the tunnel, with the
// bridge's name as the server name and in the certificate check. The
// bridge's certificate names only other.example, which the shim cannot
// look up: only a proxy reaches it, and only a check against the bridge's
// name, never the proxy's (127.0.0.1), passes.

#include "proxy_peer.hpp"
#include "tls_fixture.hpp"

#include <gtest/gtest.h>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

TEST(E2eTlsProxy, TlsRunsEndToEndThroughEachScheme) {
  struct Case {
    const char* name;
    PlayedProxy::Script script;
    std::string scheme;
    std::string variable;
  };
  const Case cases[] = {
      {"CONNECT from https_proxy", connect_proxy(), "http", "https_proxy"},
      {"CONNECT from HTTPS_PROXY", connect_proxy(), "http", "HTTPS_PROXY"},
      {"socks5h from all_proxy", socks5_proxy("u", "tls-secret"), "socks5h", "all_proxy"},
  };
  const auto pki = make_pki();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge({.cert = pki->file("other.pem"), .key = pki->file("other.key")});
    PlayedProxy proxy(c.script);
    ShimOptions options = tls_options(bridge.url("other.example"), pki->file("ca.pem"));
    options.env.emplace_back(c.variable, proxy.url(c.scheme, c.scheme == "http" ? "" : "u:tls-secret"));
    // http_proxy is for ws:// only.
    if (c.variable != "all_proxy") options.env.emplace_back("http_proxy", "http://127.0.0.1:1");
    std::optional<Child> shim;
    GameClient client;
    ASSERT_TRUE(start_introduced(bridge, options, shim, client));
    EXPECT_EQ(bridge.server_name(), "other.example");
    ASSERT_TRUE(bridge.send(relay_frame(options.ace_login_port, "over tls")));
    auto back = client.receive(5s);
    ASSERT_TRUE(back.has_value()) << shim->err();
    EXPECT_EQ(back->payload, "over tls");
    EXPECT_NE(shim->err().find(" via proxy " + proxy.url(c.scheme) + " (" + c.variable + ")"), std::string::npos)
        << shim->err();
    EXPECT_EQ(shim->err().find("tls-secret"), std::string::npos) << shim->err();
  }
}

}  // namespace
}  // namespace wsshim_e2e
