/*
 * Runs an OpenSSL server session between two memory buffers, so nothing here touches a socket.
 * Ciphertext enters through put_input() and is consumed by handshake() and read(); whatever
 * OpenSSL writes in reply, and whatever is sealed, collects in the write buffer until
 * take_output() moves it out. The caller therefore has to alternate: feed input when a call wants
 * more, and collect output for the client to make progress. OpenSSL's callbacks record the SNI
 * name and the client's record counts on the object as input is processed.
 */
#include "bridge/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_bridge {

namespace {

// OpenSSL's reasons, emptying its (per-thread) error queue.
std::string ssl_errors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

// Each ticket carries `padding` bytes of application data, which makes it
// that much longer on the wire.
int pad_ticket(SSL* ssl, void* arg) {
  const std::size_t padding = *static_cast<const std::size_t*>(arg);
  if (padding == 0) return 1;
  const std::string filler(padding, 'T');
  return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), filler.data(), filler.size());
}

// Only a ticket that decrypts and needs no renewal resumes a session. Any other status leads to a
// full handshake with a new ticket, not to a failure.
SSL_TICKET_RETURN keep_ticket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS status, void*) {
  return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_IGNORE_RENEW;
}

}  // namespace

void tls_server_on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p != 0) return;
  auto* server = static_cast<TlsServer*>(arg);
  // OpenSSL reports the header of each record under this pseudo type, so counting headers counts
  // records whatever they carry.
  if (content_type == SSL3_RT_HEADER) ++server->records_received_;
  // The first byte of a handshake message is its type.
  if (content_type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
    ++server->key_updates_received_;
}

int tls_server_on_name(SSL* ssl, int*, void* arg) {
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    static_cast<TlsServer*>(arg)->server_name_ = name;
  // Any name is accepted, and a client that sends none leaves server_name_ empty.
  return SSL_TLSEXT_ERR_OK;
}

TlsServer::TlsServer(const TlsServerConfig& config) : config_(config) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr || SSL_CTX_use_certificate_chain_file(context_, config_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, config_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context_) != 1) {
    const std::string reasons = ssl_errors();
    // The destructor does not run when a constructor throws, so the context is freed here.
    // SSL_CTX_free accepts null, which covers a failed SSL_CTX_new.
    SSL_CTX_free(context_);
    throw std::runtime_error("test bridge: cannot use " + config_.cert.string() + " and " + config_.key.string() +
                             ": " + reasons);
  }
  if (config_.max_version != 0) {
    if (config_.max_version < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(context_, TLS1_VERSION);
      SSL_CTX_set_security_level(context_, 0);
    }
    SSL_CTX_set_max_proto_version(context_, config_.max_version);
  }
  // The callback keeps this address, so it must point into the member config_ and not into the
  // constructor's parameter, which may be gone by the time a ticket is made.
  SSL_CTX_set_session_ticket_cb(context_, pad_ticket, keep_ticket, &config_.ticket_padding);
  SSL_CTX_set_tlsext_servername_callback(context_, tls_server_on_name);
  SSL_CTX_set_tlsext_servername_arg(context_, this);

  ssl_ = SSL_new(context_);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // With -1 an empty input buffer means "try again" and not end of file, which is how handshake()
  // and read() come to see SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(in, -1);
  // The session takes ownership of both buffers, and SSL_free releases them.
  SSL_set_bio(ssl_, in, out);
  SSL_set_accept_state(ssl_);
  if (config_.max_fragment != 0) SSL_set_max_send_fragment(ssl_, static_cast<long>(config_.max_fragment));
  SSL_set_msg_callback(ssl_, tls_server_on_message);
  SSL_set_msg_callback_arg(ssl_, this);
}

TlsServer::~TlsServer() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

void TlsServer::fail(int code) {
  switch (code) {
    case SSL_ERROR_SSL:
      error_ = ssl_errors();
      break;
    case SSL_ERROR_SYSCALL:
      error_ = "the client closed the connection";
      break;
    case SSL_ERROR_ZERO_RETURN:
      error_ = "the client sent close_notify";
      break;
    default:
      error_ = "SSL error " + std::to_string(code);
  }
}

TlsServer::Step TlsServer::handshake() {
  // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain wait
  // for input into a reported failure. read() clears the queue for the same reason.
  ERR_clear_error();
  const int done = SSL_do_handshake(ssl_);
  if (done == 1) return Step::done;
  const int code = SSL_get_error(ssl_, done);
  if (code == SSL_ERROR_WANT_READ) return Step::wants_input;
  fail(code);
  return Step::failed;
}

void TlsServer::put_input(std::string_view ciphertext) {
  BIO_write(SSL_get_rbio(ssl_), ciphertext.data(), static_cast<int>(ciphertext.size()));
}

long TlsServer::read(char* into, std::size_t size) {
  ERR_clear_error();
  std::size_t n = 0;
  const int ok = SSL_read_ex(ssl_, into, size, &n);
  if (ok == 1) return static_cast<long>(n);
  const int code = SSL_get_error(ssl_, ok);
  if (code == SSL_ERROR_WANT_READ) return 0;
  fail(code);
  return -1;
}

bool TlsServer::seal(std::string_view plain, std::size_t per_record) {
  std::size_t n = 0;
  if (per_record == 0) {
    const char nothing = 0;
    return SSL_write_ex(ssl_, &nothing, 0, &n) == 1;
  }
  // For 2500 bytes and a limit of 1000, three writes seal 1000, 1000 and 500 bytes. A limit above
  // the session's maximum fragment still gives records no larger than that fragment.
  while (!plain.empty()) {
    if (SSL_write_ex(ssl_, plain.data(), std::min(per_record, plain.size()), &n) != 1) return false;
    plain.remove_prefix(n);
  }
  return true;
}

bool TlsServer::key_update(bool requested) {
  // SSL_key_update only schedules the message; the handshake call writes it to the output buffer.
  // ticket() works in the same two steps.
  return SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
         SSL_do_handshake(ssl_) == 1;
}

bool TlsServer::ticket() { return SSL_new_session_ticket(ssl_) == 1 && SSL_do_handshake(ssl_) == 1; }

bool TlsServer::renegotiation() {
  if (SSL_renegotiate(ssl_) != 1) return false;
  // Sends the HelloRequest, then waits for a ClientHello that never comes.
  SSL_do_handshake(ssl_);
  // The handshake call's result cannot tell success here, so pending output does. Bytes sealed
  // earlier count as well, so the answer is meaningful only if take_output() has emptied the
  // buffer first.
  return BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
}

// A single call writes the alert and does not wait for the client's own.
void TlsServer::close_notify() { SSL_shutdown(ssl_); }

void TlsServer::take_output(std::string& into) {
  BIO* out = SSL_get_wbio(ssl_);
  char chunk[16384];
  int n = 0;
  while ((n = BIO_read(out, chunk, sizeof chunk)) > 0) into.append(chunk, static_cast<std::size_t>(n));
}

int TlsServer::version() const { return SSL_version(ssl_); }

}  // namespace test_bridge
