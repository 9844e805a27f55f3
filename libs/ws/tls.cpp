#include "ws/tls.hpp"

#include "ws/url.hpp"
#include "ws/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::ws {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// What a connection ended by reports once the bridge has asked for a
// renegotiation, which is refused: a server that insists then ends it.
// Said only of the ending that answers the refusal (see PeerEvents).
constexpr const char* RENEGOTIATION_REFUSED = "the bridge asked to renegotiate TLS, which wsshim does not do";

// OpenSSL's reason for the last error on this thread's queue, which is
// emptied: a fixed text of OpenSSL's, never the peer's.
std::string last_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

// The last error on the queue is an alert the peer sent ("sslv3 alert
// handshake failure"), not a fault found on our side.
bool alert_from_peer() {
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) >= SSL_AD_REASON_OFFSET;
}

// Verification failures that a usable trust store might have avoided.
bool about_trust(long verified) {
  return verified == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || verified == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         verified == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || verified == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

// What the message callback has seen of the peer. A refused renegotiation
// stays the likely reason for the connection's end only until the bridge
// shows that it carries on: a server that insists ends the connection
// right after the refusal, before sending any more data.
struct PeerEvents {
  bool renegotiation_refused = false;
};

// Sees each handshake message as it comes in: a HelloRequest is a TLS 1.2
// server asking to renegotiate.
void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const unsigned char*>(buf)[0] == SSL3_MT_HELLO_REQUEST)
    static_cast<PeerEvents*>(arg)->renegotiation_refused = true;
}

// Counts the records in the ciphertext as it comes, by their 5-byte heads
// (type, version, length), whatever they hold: OpenSSL says nothing of
// some, such as empty ones.
struct RecordCounter {
  std::size_t records = 0;
  std::size_t body_left = 0;  // bytes of the current record's body still to come
  std::uint8_t head[5] = {};
  std::size_t head_have = 0;

  void feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (body_left > 0) {
        const std::size_t skip = std::min(body_left, bytes.size());
        body_left -= skip;
        bytes = bytes.subspan(skip);
        continue;
      }
      head[head_have++] = bytes.front();
      bytes = bytes.subspan(1);
      if (head_have < sizeof head) continue;
      head_have = 0;
      body_left = static_cast<std::size_t>(head[3]) << 8 | head[4];
      ++records;
    }
  }
};

}  // namespace

struct TlsSession::State {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  // Ciphertext to write: [output_pos, output.size()).
  std::vector<std::uint8_t> output;
  std::size_t output_pos = 0;
  // The trust store named by the environment could not be used, said with
  // a failed chain.
  std::string trust_problem;
  PeerEvents peer;
  RecordCounter counted;
};

bool TlsSession::available() { return true; }

Result<TlsSession> TlsSession::client(std::string_view host) {
  ERR_clear_error();
  auto state = std::make_unique<State>();
  state->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!state->ctx) return std::unexpected(Error::tls("cannot set up TLS", last_reason()));
  SSL_CTX* ctx = state->ctx.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // One connection a run: tickets are taken in and let go.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // A write refused while the session waits for input is tried again from
  // the output buffer, which may have moved meanwhile.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR override.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return std::unexpected(Error::tls("cannot load the system's trusted certificates", last_reason()));
  state->trust_problem = trust_store_problem();

  state->ssl.reset(SSL_new(ctx));
  if (!state->ssl) return std::unexpected(Error::tls("cannot set up TLS", last_reason()));
  SSL* ssl = state->ssl.get();
  state->in = BIO_new(BIO_s_mem());
  state->out = BIO_new(BIO_s_mem());
  if (state->in == nullptr || state->out == nullptr) {
    BIO_free(state->in);
    BIO_free(state->out);
    return std::unexpected(Error::tls("cannot set up TLS", last_reason()));
  }
  // An empty memory BIO means "no data yet", not the end of the stream.
  BIO_set_mem_eof_return(state->in, -1);
  SSL_set_bio(ssl, state->in, state->out);
  SSL_set_connect_state(ssl);
  SSL_set_msg_callback(ssl, on_message);
  SSL_set_msg_callback_arg(ssl, &state->peer);

  // A name is sent as SNI and checked against the certificate's names; an
  // IP literal is checked against its addresses and not sent.
  if (auto ip = literal_address(host)) {
    const std::string text = ip->to_string();
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), text.c_str()) != 1)
      return std::unexpected(Error::tls("cannot set up TLS", last_reason()));
  } else {
    // "localhost." names the same host as "localhost", but SNI carries no
    // trailing dot and certificates name hosts without one.
    if (host.ends_with('.')) host.remove_suffix(1);
    const std::string name(host);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
      return std::unexpected(Error::tls("cannot set up TLS", last_reason()));
  }
  return TlsSession(std::move(state));
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

void TlsSession::collect_output() {
  const std::size_t pending = BIO_ctrl_pending(state_->out);
  if (pending == 0) return;
  auto& out = state_->output;
  // Written bytes go before new ones come in behind them, so that a writer
  // that never quite catches up holds no more than what is unwritten.
  if (state_->output_pos * 2 >= out.size()) {
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(state_->output_pos));
    state_->output_pos = 0;
  }
  const std::size_t at = out.size();
  out.resize(at + pending);
  const int n = BIO_read(state_->out, out.data() + at, static_cast<int>(pending));
  out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
}

Error TlsSession::failure(int ssl_result, std::string_view during) {
  const int code = SSL_get_error(state_->ssl.get(), ssl_result);
  // A failed chain or name check says which, in OpenSSL's words.
  const long verified = SSL_get_verify_result(state_->ssl.get());
  if (verified != X509_V_OK && code == SSL_ERROR_SSL) {
    ERR_clear_error();
    std::string reason = X509_verify_cert_error_string(verified);
    if (about_trust(verified) && !state_->trust_problem.empty()) reason += " (" + state_->trust_problem + ")";
    return Error::tls("certificate verify failed", std::move(reason));
  }
  // An alert in answer to the refusal; a record we cannot read is our own
  // finding whatever came before.
  const bool answers_refusal = state_->peer.renegotiation_refused && alert_from_peer();
  std::string reason = last_reason();
  if (reason.empty()) reason = code == SSL_ERROR_ZERO_RETURN ? "the peer closed the session" : "unexpected error";
  if (answers_refusal) return Error::tls(RENEGOTIATION_REFUSED, std::move(reason));
  return Error::tls(std::string(during), std::move(reason));
}

Result<bool> TlsSession::tls_handshake() {
  const int done = SSL_do_handshake(state_->ssl.get());
  collect_output();
  if (done == 1) return true;
  const int code = SSL_get_error(state_->ssl.get(), done);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return false;
  return std::unexpected(failure(done, "handshake failed"));
}

void TlsSession::put_input(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  state_->counted.feed(bytes);
  BIO_write(state_->in, bytes.data(), static_cast<int>(bytes.size()));
}

bool TlsSession::input_pending() const {
  return BIO_ctrl_pending(state_->in) != 0 || SSL_pending(state_->ssl.get()) != 0;
}

Result<std::optional<std::size_t>> TlsSession::read(std::span<std::uint8_t> into) {
  std::size_t n = 0;
  const int ok = SSL_read_ex(state_->ssl.get(), into.data(), into.size(), &n);
  // Reading may make the session answer (a key update, a refusal).
  collect_output();
  if (ok == 1) {
    // Data after a refused renegotiation: the bridge carries on.
    if (n != 0) state_->peer.renegotiation_refused = false;
    return std::optional<std::size_t>(n);
  }
  const int code = SSL_get_error(state_->ssl.get(), ok);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return std::optional<std::size_t>(0);
  if (code == SSL_ERROR_ZERO_RETURN) return std::optional<std::size_t>();
  return std::unexpected(failure(ok, "read failed"));
}

Result<std::size_t> TlsSession::write(std::span<const std::uint8_t> plain) {
  std::size_t taken = 0;
  while (taken < plain.size()) {
    std::size_t n = 0;
    const int ok = SSL_write_ex(state_->ssl.get(), plain.data() + taken, plain.size() - taken, &n);
    collect_output();
    if (ok != 1) {
      // A peer's post-handshake message is half in: the write goes on once
      // the rest of it has been read. Memory BIOs never refuse output, so
      // "want write" does not occur; it would mean the same.
      const int code = SSL_get_error(state_->ssl.get(), ok);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return taken;
      return std::unexpected(failure(ok, "write failed"));
    }
    taken += n;
  }
  return taken;
}

std::size_t TlsSession::records_in() const { return state_->counted.records; }

std::optional<Error> TlsSession::ended_early() const {
  if (!state_->peer.renegotiation_refused) return std::nullopt;
  return Error::tls(RENEGOTIATION_REFUSED, "the connection ended");
}

std::span<const std::uint8_t> TlsSession::output() const {
  return std::span<const std::uint8_t>(state_->output).subspan(state_->output_pos);
}

void TlsSession::consume_output(std::size_t n) {
  state_->output_pos += std::min(n, state_->output.size() - state_->output_pos);
  if (state_->output_pos == state_->output.size()) {
    state_->output.clear();
    state_->output_pos = 0;
  }
}

}  // namespace tandrel::ws
