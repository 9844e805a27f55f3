// The real wsshim, built with TLS, against TLS bridges on loopback: the
// relay over wss:// by name and by address, and every certificate or
// server it must refuse before a byte of its request leaves. Certificates
// come from a test CA made for each test; wsshim trusts it through
// SSL_CERT_FILE, as a user trusts a private CA.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"
#include "run_process.hpp"
#include "tls_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

// Runs wsshim as a process of its own against a server on loopback, and judges it by its exit
// status, its error output and what the server saw. Where run_wsshim is used, the server has to be
// ready beforehand, with a script or as a process, because that call comes back only with the
// finished run. Tests that must act while wsshim is running use start_wsshim and then wait for the
// end. What a scripted peer recorded is read after wait_done, when its script is over.
TEST(E2eTls, RelaysOverWssByNameAndByAddress) {
  auto pki = make_pki();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TempDir dir;
    auto echo = start_udp_echo(dir);
    ASSERT_TRUE(echo.has_value()) << echo.error();
    // The 2 matches the two datagrams sent below, one to each port. The bridge's close is what
    // ends the shim, so another datagram in the loop needs a higher number here.
    auto bridge = start_devbridge(dir, {"--tls-cert", pki->file("localhost.pem"), "--tls-key",
                                        pki->file("localhost.key"), "--close-after", "2"});
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    ShimOptions options =
        tls_options(fmt::format("wss://{}:{}/", host, bridge->port), pki->file("ca.pem"));
    options.ace_login_port = echo->login_port;
    options.ace_world_port = echo->world_port;
    auto shim = start_wsshim(options);
    ASSERT_TRUE(shim.has_value()) << shim.error();
    // UDP does not send again: a datagram that came before the shim was listening would be lost,
    // and the wait for its echo would fail.
    ASSERT_TRUE(shim->wait_for_err("bridge resolved", 10s)) << shim->err();

    GameClient client;
    for (auto port : {options.listen_login_port, options.listen_world_port}) {
      // The payload names its port, so an answer that took the other port's way shows up as a
      // wrong text as well as a wrong source port.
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
  // SNI carries host names only, so for an address the server must see no name at all, although
  // the certificate is still checked against that address.
  for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(c.host);
    Bridge peer({.cert = pki->file("localhost.pem"), .key = pki->file("localhost.key")});
    peer.play(Script().close_notify().hang_up());
    // User information is never sent, over TLS as over TCP.
    const std::string url = fmt::format("wss://alice:PASSWORD@{}:{}/relay", c.host, peer.port());
    auto run = run_wsshim(tls_options(url, pki->file("ca.pem")));
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(peer.wait_done(10s));
    EXPECT_TRUE(peer.tls_done()) << peer.tls_error();
    EXPECT_EQ(peer.server_name(), c.sni);
    EXPECT_TRUE(peer.received().starts_with("GET /relay HTTP/1.1\r\n")) << peer.received();
    // The line breaks on both sides make this a whole header line: the port has to be there, and
    // nothing may stand before the host, such as the user information from the URL.
    EXPECT_NE(peer.received().find(fmt::format("\r\nHost: {}:{}\r\n", c.host, peer.port())), std::string::npos)
        << peer.received();
    EXPECT_EQ(peer.received().find("PASSWORD"), std::string::npos) << peer.received();
    EXPECT_EQ(peer.received().find("alice"), std::string::npos) << peer.received();
    // The peer closes after the request: the run fails, and shows no secret.
    EXPECT_EQ(run->status, 1) << run->err;
    EXPECT_EQ(run->err.find("PASSWORD"), std::string::npos) << run->err;
  }
}

TEST(E2eTls, BadCertificatesAndServersAreRefusedBeforeTheRequest) {
  auto pki = make_pki();
  // The rows depart from a set-up that works: localhost.pem served, ca.pem trusted, localhost as
  // the host. cert is a base name that gets .pem and .key added, while trusted is a whole file
  // name. max_version is 0 where the version is not what is tested.
  struct Case {
    const char* name;
    std::string cert;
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
    Bridge peer({.cert = pki->file(c.cert + ".pem"), .key = pki->file(c.cert + ".key"), .max_version = c.max_version});
    peer.play(Script().close_notify().hang_up());
    const std::string url = fmt::format("wss://{}:{}/", c.host, peer.port());
    auto run = run_wsshim(tls_options(url, pki->file(c.trusted)));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 1) << run->err;
    // The line break after the URL pins its end, so the error has to show the URL exactly as it
    // was given.
    EXPECT_NE(run->err.find("Error: connect ws bridge " + url + "\n"), std::string::npos) << run->err;
    EXPECT_NE(run->err.find(c.cause), std::string::npos) << run->err;
    ASSERT_TRUE(peer.wait_done(10s));
    EXPECT_EQ(peer.received(), "") << "the request went out";
    // A certificate refused is said to the server, in an alert, so that
    // its side can tell an untrusted CA from a crash.
    if (c.cause.find("certificate verify failed") != std::string::npos) {
      // The TLS 1.1 row does not come here: there it is the server that refuses and sends the
      // alert, and the shim that reports it.
      EXPECT_NE(peer.tls_error().find("alert"), std::string::npos) << peer.tls_error();
    }
  }
}

// A server whose HelloRetryRequest cannot be read is told so in an alert,
// as a certificate refused is, and the run ends with the reason.
TEST(E2eTls, MalformedHelloRetryRequestIsAnsweredWithAnAlert) {
  // No certificate or key is needed, since the test plays the server itself and writes the bytes
  // of its answer by hand.
  Bridge server;
  const std::string url = fmt::format("wss://127.0.0.1:{}/", server.port());
  auto shim = start_wsshim(shim_options(url));
  ASSERT_TRUE(shim.has_value()) << shim.error();
  ASSERT_TRUE(server.accept_connection(10s));
  // A TLS record starts with five bytes: the type, two for the version, and two for the length of
  // what follows, high byte first.
  auto head = server.read_bytes(5, 5s);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ((*head)[0], '\x16') << "no ClientHello";
  // The casts matter where char is signed: a byte such as 0xF0 would otherwise turn negative and
  // spoil the sum. Bytes 02 and 00 give 2 * 256 + 0 = 512.
  const std::size_t length = static_cast<unsigned char>((*head)[3]) << 8 | static_cast<unsigned char>((*head)[4]);
  auto hello = server.read_bytes(length, 5s);
  // More than 39 bytes, so that the session id's length at offset 38 can be read.
  ASSERT_TRUE(hello.has_value() && hello->size() > 39);
  // Type, length, version, random; then the session id, echoed.
  const std::size_t id_length = static_cast<unsigned char>((*hello)[38]);
  // The length byte is taken along, so a 32-byte id gives 33 bytes that can be put into the answer
  // as they are. A client refuses an answer with another id, and the test would then not reach the
  // extension.
  const std::string session_id = hello->substr(38, 1 + id_length);
  // The HelloRetryRequest's fixed random, TLS_AES_128_GCM_SHA256, and an
  // extension that claims more bytes than it has.
  const std::string random(
      "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91"
      "\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2\xC8\xA8\x33\x9C",
      32);
  // The size is given because the bytes contain zeros; without it the string would end at the
  // first one and be empty.
  const std::string extensions("\x00\x2b\x00\x02\x03\x04\x00\x33\x00\x05\x00\x1d", 12);
  // Braces make a string of the listed characters, where parentheses would take the first as a
  // count. The length written for the extensions is their true size, so only the length inside the
  // last one is wrong. With a 32-byte session id the body has 2 + 32 + 33 + 3 + 2 + 12 = 84 bytes.
  std::string body = std::string("\x03\x03", 2) + random + session_id + std::string("\x13\x01\x00", 3) +
                     std::string{'\x00', static_cast<char>(extensions.size())} + extensions;
  // The handshake header is the type and a length of three bytes, the first of them zero here. A
  // body of 84 bytes gives 00 00 54 and a message of 88.
  const std::string message = std::string{'\x02', '\x00', static_cast<char>(body.size() >> 8),
                                          static_cast<char>(body.size() & 0xFF)} + body;
  // The record's length counts the handshake header too: 88 for that message, written as 00 58.
  const std::string record = std::string("\x16\x03\x03", 3) +
                             std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xFF)} +
                             message;
  ASSERT_TRUE(server.send(record));

  // Records until the alert; a change_cipher_spec may come first.
  std::optional<std::string> alert;
  for (int i = 0; i < 4 && !alert; ++i) {
    auto next = server.read_bytes(5, 5s);
    ASSERT_TRUE(next.has_value()) << "no alert came: " << shim->wait(1s).err;
    const std::size_t size = static_cast<unsigned char>((*next)[3]) << 8 | static_cast<unsigned char>((*next)[4]);
    // The content is read whatever the type is, or the next round would take it for a record
    // header.
    auto content = server.read_bytes(size, 5s);
    ASSERT_TRUE(content.has_value());
    // No keys have been agreed yet, so the alert comes unencrypted and its type and level can be
    // read directly.
    if ((*next)[0] == '\x15') alert = *content;
  }
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ((*alert)[0], '\x02') << "not a fatal alert";
  Finished run = shim->wait(10s);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("TLS error: handshake failed: "), std::string::npos) << run.err;
}

TEST(E2eTls, TrustFileThatCannotBeUsedIsNamed) {
  auto pki = make_pki();
  TempDir dir;
  {
    // The stream is a temporary: it is closed, and its text written out, at the end of this
    // statement, before any shim opens the file.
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
    Bridge peer({.cert = pki->file("localhost.pem"), .key = pki->file("localhost.key")});
    peer.play(Script().close_notify().hang_up());
    const std::string url = fmt::format("wss://localhost:{}/", peer.port());
    auto run = run_wsshim(tls_options(url, c.path));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status, 1) << run->err;
    // The search stops before the closing bracket, so whatever follows "read" in the message is
    // left open for the three cases.
    EXPECT_NE(run->err.find("TLS error: certificate verify failed: unable to get local issuer certificate (SSL_CERT_FILE " +
                            c.path + ": no certificate could be read"),
              std::string::npos)
        << run->err;
  }
  // A usable file or hashed directory is not mentioned, even when the chain
  // fails for another reason.
  TempDir hashed;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> pem(std::fopen(pki->file("self.pem").c_str(), "r"), std::fclose);
    ASSERT_TRUE(pem);
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(pem.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(cert);
    // OpenSSL finds a CA in a directory by file name: the hash of its subject as eight hex digits,
    // then a number that starts at 0. A hash of 0x1a2b3c gives 001a2b3c.0; under another name the
    // certificate would not be found.
    const std::string name = fmt::format("{:08x}.0", X509_subject_name_hash(cert.get()));
    std::filesystem::copy_file(pki->file("self.pem"), hashed.file(name));
  }
  Bridge peer({.cert = pki->file("localhost.pem"), .key = pki->file("localhost.key")});
  peer.play(Script().close_notify().hang_up());
  // self.pem did not issue the peer's certificate, so the check still fails, though the trust file
  // itself can be read.
  ShimOptions options = tls_options(fmt::format("wss://localhost:{}/", peer.port()), pki->file("self.pem"));
  // This changes an entry that tls_options has put into the environment; it does not add one.
  for (auto& [name, value] : options.env)
    if (name == "SSL_CERT_DIR") value = hashed.file("");
  auto run = run_wsshim(options);
  ASSERT_TRUE(run.has_value()) << run.error();
  // This comes first to show that the run failed over the issuer; only then does it mean something
  // that neither variable is named.
  EXPECT_NE(run->err.find("unable to get local issuer certificate"), std::string::npos) << run->err;
  EXPECT_EQ(run->err.find("SSL_CERT_FILE"), std::string::npos) << run->err;
  EXPECT_EQ(run->err.find("SSL_CERT_DIR"), std::string::npos) << run->err;
}

TEST(E2eTls, PlainWebSocketServerOnTheWssPortIsNoTlsPeer) {
  TempDir dir;
  auto bridge = start_devbridge(dir);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  const std::string url = fmt::format("wss://127.0.0.1:{}/", bridge->port);
  // The trust file may be missing here: the handshake fails before there is a certificate to
  // check, so the error must be about the handshake.
  auto run = run_wsshim(tls_options(url, "/nonexistent"));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1) << run->err;
  EXPECT_NE(run->err.find("Error: connect ws bridge " + url + "\n"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("TLS error: handshake failed: "), std::string::npos) << run->err;
}

TEST(E2eTls, SilentServerIsReportedAtTheOpeningDeadline) {
  Bridge peer;
  // The times are nested: the shim gives up after 20 s, the run may take 40 s, and the script has
  // a minute. So it is the shim's own deadline that ends the run, not the peer or the test.
  peer.play(Script(std::chrono::minutes(1)).connection_only());
  const std::string url = fmt::format("wss://127.0.0.1:{}/", peer.port());
  auto run = run_wsshim(tls_options(url, "/nonexistent"), "info", 40s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1) << run->err;
  EXPECT_NE(run->err.find("no TLS handshake from the bridge within 20 s"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace wsshim_e2e
