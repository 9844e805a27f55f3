// The TLS test helpers: the certificates say what the TLS tests rely on,
// and the test bridge records the handshake the way those tests read it.

#include "greeted_shim.hpp"
#include "relay_fixture.hpp"
#include "tls_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace wsshim_e2e {
namespace {

using namespace std::chrono_literals;

// Makes the certificates once for the whole suite and shares them through the static dir_. The
// tests only read the files, so they do not depend on each other's order.
class TlsHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to exist before the next line, since pki() goes through dir_.
    dir_ = new TempDir;
    auto made = make_test_pki(pki());
    ASSERT_TRUE(made) << made.error();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path pki() { return dir_->file("pki"); }
  static std::filesystem::path file(const std::string& name) { return pki() / name; }

  static TempDir* dir_;
};
TempDir* TlsHelpers::dir_ = nullptr;

// Lets unique_ptr release an OpenSSL object with the free function named in its type.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Null when the file cannot be opened or does not parse, so callers must check. Only the first
// certificate in the file is read.
std::unique_ptr<X509, Deleter<X509_free>> read_cert(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  std::unique_ptr<X509, Deleter<X509_free>> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// With neither callback nor password this suits unencrypted keys; for an encrypted one OpenSSL
// would prompt on the terminal.
std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> read_key(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

// X509_V_OK, or why `cert` does not verify for a TLS server named `name`
// (a host, or an IP address when `is_ip`) with only `ca` trusted.
int verify(const std::filesystem::path& ca, const std::filesystem::path& cert, const char* name, bool is_ip) {
  auto leaf = read_cert(cert);
  // -1 marks a failed setup. X509_V_OK is 0 and the error codes are positive, so it cannot pass
  // for a verdict.
  if (!leaf) return -1;
  std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> context(X509_STORE_CTX_new());
  // The context borrows the store and the leaf without owning them. Both are declared before it
  // and so are destroyed after it.
  if (X509_STORE_load_file(store.get(), ca.c_str()) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr) != 1)
    return -1;
  // Makes the certificate's usage count as well as its chain: one not allowed for server
  // authentication would be refused.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  if ((is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name) : X509_VERIFY_PARAM_set1_host(param, name, 0)) != 1)
    return -1;
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(context.get());
}

TEST_F(TlsHelpers, EachLeafVerifiesOnlyForItsNamesWhileValidAndFromTheCa) {
  struct Case {
    const char* stem;
    const char* name;
    bool is_ip;
    int expected;
  };
  // The expired and self-signed leaves are asked for a name they do carry, so the expected code
  // can only come from the dates or the missing CA signature.
  const Case cases[] = {
      {"localhost", "localhost", false, X509_V_OK},
      {"localhost", "127.0.0.1", true, X509_V_OK},
      {"localhost", "::1", true, X509_V_OK},
      {"localhost", "other.example", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"localhost", "127.0.0.2", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"other", "other.example", false, X509_V_OK},
      {"other", "localhost", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"other", "127.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"expired", "localhost", false, X509_V_ERR_CERT_HAS_EXPIRED},
      {"self", "localhost", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const auto& c : cases) {
    const int got = verify(file("ca.pem"), file(std::string(c.stem) + ".pem"), c.name, c.is_ip);
    EXPECT_EQ(got, c.expected) << c.stem << ".pem for " << c.name << ": "
                               << X509_verify_cert_error_string(got);
  }
  // Each certificate comes with its own key, and the CA's only signs.
  for (const char* stem : {"ca", "localhost", "other", "expired", "self"}) {
    auto cert = read_cert(file(std::string(stem) + ".pem"));
    auto key = read_key(file(std::string(stem) + ".key"));
    // Stops the test here, because the checks below need both objects.
    ASSERT_TRUE(cert && key) << stem;
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << stem;
    // X509_check_ca gives 0 for a certificate that is not a CA. self.pem must give 0 as well: it
    // signs itself but says CA:FALSE.
    EXPECT_EQ(X509_check_ca(cert.get()) != 0, std::string(stem) == "ca") << stem;
  }
}

struct ClientSide {
  std::filesystem::path ca;  // the one trusted certificate
  const char* server_name = nullptr;  // sent as SNI and checked, unless null
  bool legacy = false;  // also TLS 1.0 and 1.1, at security level 0
};

// The defaults stand for failure at any step, so version 0 means that no handshake completed.
struct ClientResult {
  bool handshake_ok = false;
  int version = 0;
};

// A blocking OpenSSL client, every wait bounded by socket timeouts; sends
// `request` after a successful handshake.
ClientResult run_client(std::uint16_t port, const ClientSide& side, std::string_view request) {
  // Applies to the whole process and stays in force after this function returns.
  std::signal(SIGPIPE, SIG_IGN);  // a write to a closed peer must not end the test
  ClientResult result;
  std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>> context(SSL_CTX_new(TLS_client_method()));
  // Makes SSL_connect itself fail when the chain or the name does not verify, which is how a
  // rejected certificate shows up in handshake_ok.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context.get(), side.ca.c_str(), nullptr) != 1) return result;
  // Both settings are needed: at its default security level OpenSSL 3 refuses TLS 1.0 and 1.1 even
  // when the minimum version allows them.
  if (side.legacy) {
    SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
    SSL_CTX_set_security_level(context.get(), 0);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds for each blocking call, not for the whole exchange.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return result;
  }
  std::unique_ptr<SSL, Deleter<SSL_free>> ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  // Two separate jobs: the first call puts the name in the ClientHello for the server, the second
  // has the client check the certificate against it. With null, only the chain is verified.
  if (side.server_name != nullptr) {
    SSL_set_tlsext_host_name(ssl.get(), side.server_name);
    SSL_set1_host(ssl.get(), side.server_name);
  }
  if (SSL_connect(ssl.get()) == 1) {
    result.handshake_ok = true;
    result.version = SSL_version(ssl.get());
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char rest[256];
    // Discards replies until the peer closes or a read times out, so the client is not the first
    // to hang up.
    while (SSL_read(ssl.get(), rest, sizeof rest) > 0) {
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL does not close it and the
  // next line has to.
  ssl.reset();
  ::close(fd);
  return result;
}

// Ends with the blank line that completes an HTTP request head.
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(TlsHelpers, PeerRecordsTheServerNameAndWhatCameAfterTheHandshake) {
  Bridge peer({file("localhost.pem"), file("localhost.key")});
  peer.play(Script().close_notify().hang_up());
  const auto client = run_client(peer.port(), {file("ca.pem"), "localhost"}, kRequest);
  EXPECT_TRUE(client.handshake_ok);
  // The client's return does not show that the peer has finished recording, so the checks on its
  // record come after this wait.
  ASSERT_TRUE(peer.wait_done(10s));
  EXPECT_TRUE(peer.tls_done()) << peer.tls_error();
  EXPECT_EQ(peer.server_name(), "localhost");
  EXPECT_EQ(peer.received(), kRequest);
}

TEST_F(TlsHelpers, PeerSeesAFailedHandshakeWhenTheClientRejectsItsCertificate) {
  // self.pem carries the right name but no signature from ca.pem, the one certificate the client
  // trusts, so the client breaks off.
  Bridge peer({file("self.pem"), file("self.key")});
  peer.play(Script().close_notify().hang_up());
  const auto client = run_client(peer.port(), {file("ca.pem"), "localhost"}, kRequest);
  EXPECT_FALSE(client.handshake_ok);
  ASSERT_TRUE(peer.wait_done(10s));
  EXPECT_FALSE(peer.tls_done());
  EXPECT_FALSE(peer.tls_error().empty());
  // The name arrived in the ClientHello, before the client gave up.
  EXPECT_EQ(peer.server_name(), "localhost");
  // run_client sends the request only after a successful handshake.
  EXPECT_EQ(peer.received(), "");
}

TEST_F(TlsHelpers, PeerWithAMaximumVersionOffersThatVersionAndNoNewer) {
  // Shared by both halves, so the client's `legacy` flag is the only difference between them.
  const BridgeConfig tls11{file("localhost.pem"), file("localhost.key"), TLS1_1_VERSION};
  {
    Bridge peer(tls11);
    peer.play(Script().close_notify().hang_up());
    const auto client = run_client(peer.port(), {file("ca.pem"), "localhost", true}, kRequest);
    EXPECT_TRUE(client.handshake_ok);
    // The legacy client lowers only its minimum and could go higher, so ending at TLS 1.1 shows
    // the peer's maximum at work.
    EXPECT_EQ(client.version, TLS1_1_VERSION);
  }
  {
    Bridge peer(tls11);
    peer.play(Script().close_notify().hang_up());
    // Without `legacy` the client keeps OpenSSL's default limits, which leave it no version in
    // common with a peer that stops at TLS 1.1.
    EXPECT_FALSE(run_client(peer.port(), {file("ca.pem"), "localhost"}, kRequest).handshake_ok);
    ASSERT_TRUE(peer.wait_done(10s));
    EXPECT_FALSE(peer.tls_done());
  }
}

}  // namespace
}  // namespace wsshim_e2e
