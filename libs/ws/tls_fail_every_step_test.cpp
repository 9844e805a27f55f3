// The client's TLS session in a whole exchange with the test bridge's TLS
// server in memory (the handshake, a request up, a reply down), played
// again and again with its n-th record cut for n = 1, 2, ... until a run
// gets through: every shorter run must end with the client's error, or
// with the client asking for input that never comes and writing nothing
// meanwhile; never a crash, never plaintext that was not sent. Then the
// wss:// opening as the product runs it over a loopback connection whose
// bridge ends it at its n-th record.

#include "ws/opening_io.hpp"
#include "ws/peer_wait.hpp"
#include "ws/tls.hpp"

#include "bridge/bridge.hpp"
#include "bridge/tls_server.hpp"
#include "tls_fixture.hpp"
#include "ws/test/open_over.hpp"
#include "ws/test/run_coroutine.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::ws {
namespace {

using test_bridge::Bridge;
using test_bridge::Script;
using test_bridge::TlsServer;

// A test CA and a certificate from it for localhost, which the client
// trusts alone for as long as this lives.
struct TrustedPki {
  std::unique_ptr<wsshim_e2e::Pki> pki = wsshim_e2e::make_pki();
  wsshim_e2e::TrustCa trust{*pki};
  [[nodiscard]] std::string file(std::string_view name) const { return pki->file(name); }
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
    auto step = client.tls_handshake();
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
void server_turn(TlsServer& server, TlsRun& run, bool& open, bool& reply_sent) {
  if (run.server_failed) return;
  if (!open) {
    const TlsServer::Step step = server.handshake();
    if (step != TlsServer::Step::done) {
      run.server_failed = step == TlsServer::Step::failed;
      return;
    }
    open = true;
  }
  std::array<char, 4096> plain;
  long read = 0;
  while ((read = server.read(plain.data(), plain.size())) > 0)
    run.server_got.append(plain.data(), static_cast<std::size_t>(read));
  if (read < 0) {
    run.server_failed = true;
    return;
  }
  if (!reply_sent && run.server_got == REQUEST) {
    reply_sent = server.seal(REPLY, REPLY.size());
    run.server_failed = !reply_sent;
  }
}

// Runs the exchange with its `cut`-th record failing as `fault` says. Each
// round the client and then the server take what came in, and one record
// moves, the client's first.
void run_tls(TlsRun& run, const test_bridge::TlsServerConfig& server_config, std::size_t cut, Fault fault) {
  auto client = TlsSession::client("localhost");
  ASSERT_TRUE(client.has_value()) << client.error().text();
  TlsServer server(server_config);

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

    server_turn(server, run, server_open, reply_sent);
    std::string cipher;
    server.take_output(cipher);
    split_records(cipher, down);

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
      server.put_input(record);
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
    const test_bridge::TlsServerConfig server_config{
        .cert = pki.file("localhost.pem"), .key = pki.file("localhost.key"), .max_version = c.version};
    bool completed = false;
    bool certificate_refused = false;
    for (std::size_t cut = 1; !completed && cut < 100; ++cut) {
      SCOPED_TRACE(::testing::Message() << c.name << " at record " << cut);
      TlsRun run;
      run_tls(run, server_config, cut, c.fault);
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

// ---- the wss:// opening over loopback

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Cut = Bridge::Cut;

struct SecureOpeningRun {
  std::optional<Result<Opened>> result;  // none: it did not finish in time
  bool cut_reached = false;
};

// The bridge plays a correct wss:// opening, each of its records in a write
// of its own, and ends the connection as `ending` says in place of its
// record number `records` + 1. Having written them all it stays until the
// client hangs up, as it does after a FIN.
SecureOpeningRun run_secure_opening(const test_bridge::BridgeConfig& config, std::size_t records, Cut ending) {
  Bridge bridge(config);
  bridge.cut_after_records(records, ending);
  bridge.play(Script().open());
  asio::io_context context;
  tcp::socket client(context);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.port()));
  Request request;
  request.scheme = "wss";
  request.host = "127.0.0.1";  // the test certificate names it
  request.port = bridge.port();
  request.host_header = "127.0.0.1:" + std::to_string(*request.port);
  request.target = "/";
  request.key = "dGhlIHNhbXBsZSBub25jZQ==";

  SecureOpeningRun run;
  run.result = test::run_coroutine(context, [&] { return test::open_over(std::move(client), request); }, 5s);
  EXPECT_TRUE(bridge.wait_done(5s)) << "the bridge was still waiting for the client to hang up";
  bridge.finish();
  run.cut_reached = bridge.cut_reached();
  return run;
}

TEST(FailEveryStep, SecureOpeningEndsWithAnErrorWhereverTheBridgeStops) {
  const TrustedPki pki;
  struct Case {
    const char* name;
    int version;
    Cut ending;
  };
  const Case cases[] = {
      {"TLS 1.3, FIN", TLS1_3_VERSION, Cut::fin},
      {"TLS 1.3, half a record and FIN", TLS1_3_VERSION, Cut::half_record_then_fin},
      {"TLS 1.3, reset", TLS1_3_VERSION, Cut::reset},
      {"TLS 1.2, FIN", TLS1_2_VERSION, Cut::fin},
      {"TLS 1.2, half a record and FIN", TLS1_2_VERSION, Cut::half_record_then_fin},
      {"TLS 1.2, reset", TLS1_2_VERSION, Cut::reset},
  };
  for (const Case& c : cases) {
    const test_bridge::BridgeConfig config{
        .cert = pki.file("localhost.pem"), .key = pki.file("localhost.key"), .max_version = c.version};
    bool completed = false;
    bool handshake_passed = false;  // a shorter run already got past the TLS handshake
    for (std::size_t records = 0; !completed && records < 100; ++records) {
      SCOPED_TRACE(::testing::Message() << c.name << " in place of record " << records + 1);
      const SecureOpeningRun run = run_secure_opening(config, records, c.ending);
      ASSERT_TRUE(run.result.has_value());
      const Result<Opened>& result = *run.result;
      completed = !run.cut_reached;
      if (completed) {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->reply.status, 101);
        EXPECT_TRUE(result->leftover.empty());
        continue;
      }
      ASSERT_FALSE(result.has_value()) << "the opening succeeded with the bridge gone";
      const Error& error = result.error();
      if (c.ending == Cut::reset) {
        EXPECT_EQ(error.kind(), Kind::io) << error.text();
        EXPECT_EQ(error.io_code(), std::errc::connection_reset) << error.text();
        continue;
      }
      // The end of the stream fails the TLS handshake while it runs, and
      // the upgrade after it; a later cut never takes the handshake back.
      if (error.text() == "WebSocket protocol error: Handshake not finished") {
        handshake_passed = true;
      } else {
        EXPECT_FALSE(handshake_passed) << error.text();
        EXPECT_EQ(error.text(), "TLS error: handshake failed: the peer closed the connection");
      }
    }
    EXPECT_TRUE(completed) << c.name << ": no run got through";
    if (c.ending != Cut::reset) {
      EXPECT_TRUE(handshake_passed) << c.name << ": no cut fell after the TLS handshake";
    }
  }
}

}  // namespace
}  // namespace tandrel::ws
