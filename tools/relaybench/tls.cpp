/*
 * Makes two key pairs at start-up, signs a CA certificate with its own key and a leaf with the
 * CA's, writes the CA certificate out as PEM, and loads the leaf and its key into a server
 * context. Each OpenSSL object sits in an owning pointer, so an early return frees whatever was
 * made so far. Failures travel back as text through std::expected. The CA's key is not written out
 * and is freed when create returns, so nothing further can be signed under that CA.
 */
#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <utility>

namespace relaybench {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest queued error, usually the nearest to the cause, then empties the queue so
// that a later failure does not show leftovers. With nothing queued the text stays "unknown
// error".
std::string openssl_error(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked; -1
// appends it at the end.
bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (its
// own key when `issuer` is null), valid from a minute ago for a day.
std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer,
                                           EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), 24L * 3600);
  // The certificate takes its own reference to the key, so the caller still owns the one it
  // passed.
  X509_set_pubkey(c, key);
  // This points into the certificate itself, so the entries added below need no setting back. They
  // must be in place before the issuer name is set, since a self-signed certificate copies its
  // issuer from here.
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relaybench"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
  const bool is_ca = issuer == nullptr;
  const bool ok =
      add_extension(c, &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      add_extension(c, &ctx, NID_key_usage, is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
      add_extension(c, &ctx, NID_subject_key_identifier, "hash") &&
      add_extension(c, &ctx, NID_authority_key_identifier, "keyid:always") &&
      (is_ca || (add_extension(c, &ctx, NID_ext_key_usage, "serverAuth") &&
                 add_extension(c, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")));
  if (!ok) return std::unexpected(openssl_error("certificate extensions"));
  // Signing comes last because the signature covers all the fields and extensions above.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) return std::unexpected(openssl_error("X509_sign"));
  return cert;
}

}  // namespace

void TlsServer::CtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

TlsServer::TlsServer(TlsServer&&) noexcept = default;
TlsServer& TlsServer::operator=(TlsServer&&) noexcept = default;
TlsServer::~TlsServer() = default;

std::expected<TlsServer, std::string> TlsServer::create(const std::string& work_dir) {
  ERR_clear_error();
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return std::unexpected(openssl_error("EC key generation"));
  // A null issuer makes this the self-signed CA. Both certificates carry the CA's name as issuer,
  // so their serials, 1 and 2, have to differ.
  auto ca = make_cert(ca_key.get(), "relaybench throwaway CA", nullptr, ca_key.get(), 1);
  if (!ca) return std::unexpected(ca.error());
  auto leaf = make_cert(leaf_key.get(), "127.0.0.1", ca->get(), ca_key.get(), 2);
  if (!leaf) return std::unexpected(leaf.error());

  std::string ca_path = work_dir + "/ca.pem";
  std::FILE* out = std::fopen(ca_path.c_str(), "w");
  if (out == nullptr) return std::unexpected("cannot write " + ca_path);
  const bool written = PEM_write_X509(out, ca->get()) == 1;
  // fclose is tested first so that the file is closed even after a failed write; it also reports
  // errors that appear only when buffered data is flushed.
  if (std::fclose(out) != 0 || !written) return std::unexpected("cannot write " + ca_path);

  std::unique_ptr<ssl_ctx_st, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(openssl_error("SSL_CTX_new"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(c, leaf->get()) != 1 || SSL_CTX_use_PrivateKey(c, leaf_key.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return std::unexpected(openssl_error("the bridge's certificate"));
  // One connection per run: session tickets would only add bytes after the handshake.
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Read ahead into a large buffer, so that one read() takes many records
  // as the plain bridge's one recv() takes many frames.
  SSL_CTX_set_read_ahead(c, 1);
  // A full record carries 16 KiB plus overhead, so about fifteen fit. Records read ahead wait
  // inside the SSL object, where poll on the socket cannot see them.
  SSL_CTX_set_default_read_buffer_len(c, 256 * 1024);
  // The output vector may grow (and move) between a write that had to wait and its retry.
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return TlsServer(std::move(ctx), std::move(ca_path));
}

}  // namespace relaybench
