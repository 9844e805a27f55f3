// The client's TLS session in a whole exchange with an OpenSSL server in
// memory (the handshake, a request up, a reply down), played again and
// again with its n-th record cut for n = 1, 2, ... until a run gets through:
// every shorter run must end with the client's error, or with the client
// asking for input that never comes and writing nothing meanwhile; never a
// crash, never plaintext that was not sent.

#include "ws/tls.hpp"

#include "tls_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::ws {
namespace {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A test CA and a certificate from it for localhost, which the client
// trusts alone for as long as this lives.
class TrustedPki {
 public:
  TrustedPki() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wsshim-tls-steps-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary directory";
      return;
    }
    dir_ = pattern;
    if (auto made = wsshim_e2e::make_test_pki(dir_); !made) ADD_FAILURE() << made.error();
    ::setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  ~TrustedPki() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  TrustedPki(const TrustedPki&) = delete;
  TrustedPki& operator=(const TrustedPki&) = delete;

  [[nodiscard]] std::string file(std::string_view name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

constexpr std::string_view REQUEST = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::string_view REPLY = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Cuts ciphertext into its records (5-byte heads: type, version, length);
// a record is one step of the exchange. Memory BIOs only ever hold whole
// ones.
void split_records(std::string_view cipher, std::deque<std::string>& records) {
  while (cipher.size() >= 5) {
    const std::size_t length = static_cast<std::uint8_t>(cipher[3]) << 8 | static_cast<std::uint8_t>(cipher[4]);
    const std::size_t whole = std::min(5 + length, cipher.size());
    records.emplace_back(cipher.substr(0, whole));
    cipher.remove_prefix(whole);
  }
  EXPECT_TRUE(cipher.empty()) << "a part of a record head was left over";
}

enum class Fault {
  stop,      // the record and everything after it never arrive
  truncate,  // half of the record arrives, then nothing more
  corrupt,   // the record arrives with its last byte changed, and the exchange goes on
};

struct TlsRun {
  bool cut = false;  // the run reached the step that fails
  std::size_t steps = 0;
  std::optional<Error> client_error;
  bool open_at_error = false;             // the client's handshake was done when it failed
  bool stalled = false;                   // nothing more moved, and the client waits for input
  bool client_wrote_while_idle = false;   // it wrote although nothing had come in
  bool server_failed = false;
  std::string client_got;
  std::string server_got;
};

// The client's side: handshake, then the request once, then whatever
// plaintext comes. False once it failed.
bool client_turn(TlsSession& client, TlsRun& run, bool& open, bool& request_sent) {
  if (!open) {
    auto step = client.handshake();
    if (!step) {
      run.client_error = std::move(step.error());
      return false;
    }
    open = *step;
  }
  if (!open) return true;
  if (!request_sent) {
    auto taken = client.write(bytes_of(REQUEST));
    if (!taken) {
      run.client_error = std::move(taken.error());
      return false;
    }
    request_sent = *taken == REQUEST.size();
  }
  std::array<std::uint8_t, 4096> plain;
  for (;;) {
    auto got = client.read(plain);
    if (!got) {
      run.client_error = std::move(got.error());
      return false;
    }
    if (!*got) {
      ADD_FAILURE() << "the server never closes the session, yet the client read its end";
      return false;
    }
    if (**got == 0) return true;
    run.client_got.append(reinterpret_cast<const char*>(plain.data()), **got);
  }
}

// The server's side: handshake, then reads the request and answers it once
// it is whole.
void server_turn(SSL* server, TlsRun& run, bool& open, bool& reply_sent) {
  if (run.server_failed) return;
  const auto failed = [&](int result) {
    const int code = SSL_get_error(server, result);
    return code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE;
  };
  if (!open) {
    const int done = SSL_do_handshake(server);
    if (done != 1) {
      run.server_failed = failed(done);
      return;
    }
    open = true;
  }
  std::array<char, 4096> plain;
  std::size_t n = 0;
  int read = 0;
  while ((read = SSL_read_ex(server, plain.data(), plain.size(), &n)) == 1) {
    run.server_got.append(plain.data(), n);
  }
  if (failed(read)) {
    run.server_failed = true;
    return;
  }
  if (!reply_sent && run.server_got == REQUEST) {
    reply_sent = SSL_write_ex(server, REPLY.data(), REPLY.size(), &n) == 1;
    run.server_failed = !reply_sent;
  }
}

// Runs the exchange with its `cut`-th record failing as `fault` says. Each
// round the client and then the server take what came in, and one record
// moves, the client's first.
void run_tls(TlsRun& run, SSL_CTX* server_context, std::size_t cut, Fault fault) {
  auto client = TlsSession::client("localhost");
  ASSERT_TRUE(client.has_value()) << client.error().text();
  std::unique_ptr<SSL, SslFree> server(SSL_new(server_context));
  ASSERT_TRUE(server);
  BIO* server_in = BIO_new(BIO_s_mem());
  BIO* server_out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(server_in, -1);
  SSL_set_bio(server.get(), server_in, server_out);
  SSL_set_accept_state(server.get());

  std::deque<std::string> up;    // the client's records on their way
  std::deque<std::string> down;  // the server's
  bool client_open = false;
  bool request_sent = false;
  bool server_open = false;
  bool reply_sent = false;
  bool delivering = true;
  bool idle = false;  // the last round moved nothing
  for (int round = 0; round < 200; ++round) {
    if (!client_turn(*client, run, client_open, request_sent)) {
      run.open_at_error = client_open;
      return;
    }
    const auto written = client->output();
    if (idle && !written.empty()) run.client_wrote_while_idle = true;
    split_records({reinterpret_cast<const char*>(written.data()), written.size()}, up);
    client->consume_output(written.size());

    server_turn(server.get(), run, server_open, reply_sent);
    std::array<char, 16384> cipher;
    for (int n = 0; (n = BIO_read(server_out, cipher.data(), static_cast<int>(cipher.size()))) > 0;)
      split_records({cipher.data(), static_cast<std::size_t>(n)}, down);

    if (run.client_got == REPLY && run.server_got == REQUEST) return;
    std::deque<std::string>& queue = up.empty() ? down : up;
    if (!delivering || queue.empty()) {
      // Two rounds without input: the client had its chance to spin.
      if (idle) {
        run.stalled = true;
        return;
      }
      idle = true;
      continue;
    }
    idle = false;
    const bool to_server = &queue == &up;
    std::string record = std::move(queue.front());
    queue.pop_front();
    if (++run.steps == cut) {
      run.cut = true;
      if (fault == Fault::stop) {
        delivering = false;
        continue;
      }
      if (fault == Fault::truncate) {
        record.resize(record.size() / 2);
        delivering = false;
      }
      if (fault == Fault::corrupt) record.back() = static_cast<char>(record.back() ^ 0x01);
    }
    if (to_server) {
      BIO_write(server_in, record.data(), static_cast<int>(record.size()));
    } else {
      client->put_input(bytes_of(record));
    }
  }
  ADD_FAILURE() << "the exchange went on without end";
}

TEST(FailEveryStep, TlsSessionEndsWithAnErrorOrWaitsWhereverTheCiphertextIsCut) {
  const TrustedPki pki;
  struct Case {
    const char* name;
    int version;
    Fault fault;
  };
  const Case cases[] = {
      {"TLS 1.3, stopped", TLS1_3_VERSION, Fault::stop},
      {"TLS 1.3, truncated", TLS1_3_VERSION, Fault::truncate},
      {"TLS 1.3, corrupted", TLS1_3_VERSION, Fault::corrupt},
      {"TLS 1.2, stopped", TLS1_2_VERSION, Fault::stop},
      {"TLS 1.2, truncated", TLS1_2_VERSION, Fault::truncate},
      {"TLS 1.2, corrupted", TLS1_2_VERSION, Fault::corrupt},
  };
  for (const Case& c : cases) {
    std::unique_ptr<SSL_CTX, SslFree> server_context(SSL_CTX_new(TLS_server_method()));
    ASSERT_TRUE(server_context);
    SSL_CTX_set_max_proto_version(server_context.get(), c.version);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_context.get(), pki.file("localhost.pem").c_str()), 1);
    const std::string key = pki.file("localhost.key");
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_context.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    bool completed = false;
    bool certificate_refused = false;
    for (std::size_t cut = 1; !completed && cut < 100; ++cut) {
      SCOPED_TRACE(::testing::Message() << c.name << " at record " << cut);
      TlsRun run;
      run_tls(run, server_context.get(), cut, c.fault);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      completed = !run.cut;
      // Whatever came through is what was sent.
      EXPECT_TRUE(REPLY.starts_with(run.client_got)) << run.client_got;
      EXPECT_TRUE(REQUEST.starts_with(run.server_got)) << run.server_got;
      EXPECT_FALSE(run.client_wrote_while_idle);
      if (completed) {
        EXPECT_FALSE(run.client_error.has_value()) << run.client_error->text();
        EXPECT_EQ(run.client_got, REPLY);
        EXPECT_EQ(run.server_got, REQUEST);
        continue;
      }
      ASSERT_TRUE(run.client_error || run.stalled) << "a cut exchange got through";
      if (run.client_error) {
        // Said as what failed: the handshake (or the certificate in it), or a read after it.
        const std::string text = run.client_error->text();
        EXPECT_EQ(run.client_error->kind(), Kind::tls) << text;
        if (run.open_at_error) {
          EXPECT_TRUE(text.starts_with("TLS error: read failed: ")) << text;
        } else {
          EXPECT_TRUE(text.starts_with("TLS error: handshake failed: ") ||
                      text.starts_with("TLS error: certificate verify failed: "))
              << text;
        }
        certificate_refused |= text == "TLS error: certificate verify failed: certificate signature failure";
      }
      if (c.fault != Fault::corrupt) {
        // Nothing the client was given is wrong: it only waits.
        EXPECT_TRUE(run.stalled) << run.client_error->text();
      }
    }
    EXPECT_TRUE(completed) << c.name << ": no run got through";
    // TLS 1.2 sends the certificate in clear: changed, it no longer verifies.
    if (c.version == TLS1_2_VERSION && c.fault == Fault::corrupt) {
      EXPECT_TRUE(certificate_refused);
    }
  }
}

}  // namespace
}  // namespace tandrel::ws
