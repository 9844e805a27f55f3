// The client's TLS session against an OpenSSL server in memory, for what
// needs no socket: the name it sends and checks. (A name with a trailing
// dot may not resolve where the tests run, so this is not left to wsshim.)

#include "tls_fixture.hpp"
#include "ws/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace wsshim_e2e {
namespace {

// The test's own thread plays both ends: it carries the client's bytes into a memory BIO, lets an
// OpenSSL server step, and carries the server's bytes back, until the client says it is done. The
// server's name callback stores the name that was sent, and a finished handshake shows that the
// certificate was accepted for that host too. One deleter serves both the server and its context.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Without a name in the hello the string stays empty, and the handshake goes on all the same.
int note_server_name(SSL* ssl, int*, void* arg) {
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) *static_cast<std::string*>(arg) = name;
  return SSL_TLSEXT_ERR_OK;
}

TEST(TlsSessionInMemory, TrailingDotIsLeftOutOfTheNameSentAndChecked) {
  auto pki = make_pki();
  const TrustCa trust(*pki);
  for (const char* host : {"localhost", "localhost."}) {
    SCOPED_TRACE(host);
    std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), pki->file("localhost.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), pki->file("localhost.key").c_str(), SSL_FILETYPE_PEM), 1);
    std::string server_name;
    SSL_CTX_set_tlsext_servername_callback(context.get(), note_server_name);
    SSL_CTX_set_tlsext_servername_arg(context.get(), &server_name);
    std::unique_ptr<SSL, SslFree> server(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // An empty buffer has to read as "try again": taken for end of file, a pause between messages
    // would fail the server's handshake.
    BIO_set_mem_eof_return(in, -1);
    // The server owns both BIOs from here and frees them, so they get no deleter of their own.
    SSL_set_bio(server.get(), in, out);
    SSL_set_accept_state(server.get());

    auto client = tandrel::ws::TlsSession::client(host);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    bool done = false;
    for (int round = 0; round < 10 && !done; ++round) {
      auto step = client->tls_handshake();
      ASSERT_TRUE(step.has_value()) << step.error().text();
      done = *step;
      const auto sent = client->output();
      BIO_write(in, sent.data(), static_cast<int>(sent.size()));
      client->consume_output(sent.size());
      // The result is not checked, since the server stops midway whenever it needs more from the
      // client. A real failure leaves done false after ten rounds.
      SSL_do_handshake(server.get());
      char chunk[16384];
      for (int n = 0; (n = BIO_read(out, chunk, sizeof chunk)) > 0;)
        client->put_input(std::span(reinterpret_cast<const std::uint8_t*>(chunk), static_cast<std::size_t>(n)));
    }
    EXPECT_TRUE(done) << "the handshake did not finish";
    EXPECT_EQ(server_name, "localhost");
  }
}

}  // namespace
}  // namespace wsshim_e2e
