// The real wsshim, built with TLS, against TLS bridges on loopback: the
// relay over wss:// by name and by address, and every certificate or
// server it must refuse before a byte of its request leaves. Certificates
// come from a test CA made for each test; wsshim trusts it through
// SSL_CERT_FILE, as a user trusts a private CA.

#include "relay_fixture.hpp"
#include "run_process.hpp"
#include "tls_fixture.hpp"
#include "tls_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

TEST(E2eTls, RelaysOverWssByNameAndByAddress) {
  auto pki = make_pki();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TempDir dir;
    auto echo = start_udp_echo(dir);
    ASSERT_TRUE(echo.has_value()) << echo.error();
    auto bridge = start_devbridge(dir, {"--tls-cert", pki->file("localhost.pem"), "--tls-key",
                                        pki->file("localhost.key"), "--close-after", "2"});
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    ShimOptions options =
        tls_options(fmt::format("wss://{}:{}/", host, bridge->port), pki->file("ca.pem"));
    options.ace_login_port = echo->login_port;
    options.ace_world_port = echo->world_port;
    auto shim = start_wsshim(options);
    ASSERT_TRUE(shim.has_value()) << shim.error();
    ASSERT_TRUE(shim->wait_for_err("bridge resolved", 10s)) << shim->err();

    GameClient client;
    for (auto port : {options.listen_login_port, options.listen_world_port}) {
      const std::string payload = "over tls to " + std::to_string(port);
      ASSERT_TRUE(client.send(port, payload));
      auto back = client.receive(5s);
      ASSERT_TRUE(back.has_value()) << "no echo; shim: " << shim->err();
      EXPECT_EQ(back->payload, payload);
      EXPECT_EQ(back->from_port, port);
    }
    // The bridge closes after relaying both: status 0, as over ws://.
    Finished run = shim->wait(10s);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(fmt::format("ws connected to wss://{}:{}/", host, bridge->port)), std::string::npos)
        << run.err;
  }
}

TEST(E2eTls, NameIsSentAsSniAndTheRequestIsAsOverWs) {
  auto pki = make_pki();
  struct Case {
    const char* host;
    const char* sni;
  };
  for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(c.host);
    TlsPeer peer({.cert = pki->file("localhost.pem"), .key = pki->file("localhost.key")});
    // User information is never sent, over TLS as over TCP.
    const std::string url = fmt::format("wss://alice:PASSWORD@{}:{}/relay", c.host, peer.port());
    auto run = run_wsshim(tls_options(url, pki->file("ca.pem")));
    ASSERT_TRUE(run.has_value()) << run.error();
    auto record = peer.wait_done(10s);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->handshake_ok) << record->handshake_error;
    EXPECT_EQ(record->server_name, c.sni);
    EXPECT_TRUE(record->received.starts_with("GET /relay HTTP/1.1\r\n")) << record->received;
    EXPECT_NE(record->received.find(fmt::format("\r\nHost: {}:{}\r\n", c.host, peer.port())), std::string::npos)
        << record->received;
    EXPECT_EQ(record->received.find("PASSWORD"), std::string::npos) << record->received;
    EXPECT_EQ(record->received.find("alice"), std::string::npos) << record->received;
    // The peer closes after the request: the run fails, and shows no secret.
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_EQ(run->err.find("PASSWORD"), std::string::npos) << run->err;
  }
}

TEST(E2eTls, BadCertificatesAndServersAreRefusedBeforeTheRequest) {
  auto pki = make_pki();
  struct Case {
    const char* name;
    std::string cert;  // empty: a peer that never answers the TLS hello
    std::string trusted;
    const char* host;
    int max_version;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"untrusted issuer", "localhost", "self.pem", "localhost", 0,
       "TLS error: certificate verify failed: unable to get local issuer certificate"},
      {"self-signed", "self", "ca.pem", "localhost", 0, "TLS error: certificate verify failed: self-signed certificate"},
      {"name mismatch", "other", "ca.pem", "localhost", 0, "TLS error: certificate verify failed: hostname mismatch"},
      {"address mismatch", "other", "ca.pem", "127.0.0.1", 0,
       "TLS error: certificate verify failed: IP address mismatch"},
      {"expired", "expired", "ca.pem", "localhost", 0, "TLS error: certificate verify failed: certificate has expired"},
      {"TLS 1.1 only", "localhost", "ca.pem", "localhost", TLS1_1_VERSION,
       "TLS error: handshake failed: tlsv1 alert protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer({.cert = pki->file(c.cert + ".pem"), .key = pki->file(c.cert + ".key"), .max_version = c.max_version});
    const std::string url = fmt::format("wss://{}:{}/", c.host, peer.port());
    auto run = run_wsshim(tls_options(url, pki->file(c.trusted)));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_NE(run->err.find("Error: connect ws bridge " + url + "\n"), std::string::npos) << run->err;
    EXPECT_NE(run->err.find(c.cause), std::string::npos) << run->err;
    auto record = peer.wait_done(10s);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->received, "") << "the request went out";
  }
}

TEST(E2eTls, TrustFileThatCannotBeUsedIsNamed) {
  auto pki = make_pki();
  TempDir dir;
  {
    std::ofstream(dir.file("empty.pem")) << "no certificate here\n";
  }
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"missing", dir.file("missing.pem")},
      {"a directory", dir.file("")},
      {"no certificate in it", dir.file("empty.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer({.cert = pki->file("localhost.pem"), .key = pki->file("localhost.key")});
    const std::string url = fmt::format("wss://localhost:{}/", peer.port());
    auto run = run_wsshim(tls_options(url, c.path));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_NE(run->err.find("TLS error: certificate verify failed: unable to get local issuer certificate (SSL_CERT_FILE " +
                            c.path + ": no certificate could be read"),
              std::string::npos)
        << run->err;
  }
  // A usable file is not mentioned, even when the chain fails for another
  // reason.
  TlsPeer peer({.cert = pki->file("localhost.pem"), .key = pki->file("localhost.key")});
  auto run = run_wsshim(tls_options(fmt::format("wss://localhost:{}/", peer.port()), pki->file("self.pem")));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->err.find("SSL_CERT_FILE"), std::string::npos) << run->err;
}

TEST(E2eTls, PlainWebSocketServerOnTheWssPortIsNoTlsPeer) {
  TempDir dir;
  auto bridge = start_devbridge(dir);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  const std::string url = fmt::format("wss://127.0.0.1:{}/", bridge->port);
  auto run = run_wsshim(tls_options(url, "/nonexistent"));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1) << run->err;
  EXPECT_NE(run->err.find("Error: connect ws bridge " + url + "\n"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("TLS error: handshake failed: "), std::string::npos) << run->err;
}

TEST(E2eTls, SilentServerIsReportedAtTheOpeningDeadline) {
  TlsPeer peer({});
  const std::string url = fmt::format("wss://127.0.0.1:{}/", peer.port());
  auto run = run_wsshim(tls_options(url, "/nonexistent"), "info", 40s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1) << run->err;
  EXPECT_NE(run->err.find("no TLS handshake from the bridge within 20 s"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace wsshim_e2e
